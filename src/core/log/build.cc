/*
 * Turns a logging section into a working logger. The section is first translated into a
 * LoggerConfig, whose paths are opened as sinks; these go into an IOCore, which is wrapped in a
 * sampler when sampling is configured. Each step returns its failure before the next one starts.
 */
#include "core/log/build.h"

#include "base/strconv/quote.h"
#include "core/log/io_core.h"
#include "core/log/sampler.h"

namespace quorv::log {
namespace {

// A standard stream is replaced only when options carries a sink for it; otherwise its name goes
// to OpenSinks like a file path. The first path that fails ends the whole call.
Result<std::shared_ptr<Sink>> Open(const std::vector<std::string>& paths, const BuildOptions& options) {
  std::vector<std::shared_ptr<Sink>> sinks;
  for (const auto& p : paths) {
    if (p == "stdout" && options.stdout_sink) {
      sinks.push_back(options.stdout_sink);
    } else if (p == "stderr" && options.stderr_sink) {
      sinks.push_back(options.stderr_sink);
    } else {
      auto s = OpenSinks({p});
      if (!s) return Fail(s.error());
      sinks.push_back(std::move(*s));
    }
  }
  // An empty list is not an error: what is written there is dropped.
  if (sinks.empty()) return std::shared_ptr<Sink>(std::make_shared<DiscardSink>());
  if (sinks.size() == 1) return sinks.front();
  return std::shared_ptr<Sink>(std::make_shared<MultiSink>(std::move(sinks)));
}

}  // namespace

Result<Logger> NewLogger(const LoggerConfig& cfg, const BuildOptions& options) {
  IOCoreOptions io;
  if (cfg.encoding == "json") {
    io.encoding = Encoding::kJSON;
  } else if (cfg.encoding == "console") {
    io.encoding = Encoding::kConsole;
  } else {
    return Fail(errors::Errorf("no encoder registered for name {}", strconv::Quote(cfg.encoding)));
  }
  auto out = Open(cfg.output_paths, options);
  if (!out) return Fail(out.error());
  // A path in both lists is opened once, so a file is not held open twice.
  std::shared_ptr<Sink> error_out;
  // Sharing needs equal lists in the same order.
  if (cfg.error_output_paths == cfg.output_paths) {
    // Copied, not moved, because io.out still takes *out further down.
    error_out = *out;
  } else {
    auto e = Open(cfg.error_output_paths, options);
    if (!e) return Fail(e.error());
    error_out = std::move(*e);
  }
  io.encoder = cfg.encoder_config;
  io.level = cfg.level;
  io.out = std::move(*out);
  io.error_out = std::move(error_out);
  io.initial_fields = cfg.initial_fields;
  auto core = IOCore::New(std::move(io));
  if (!core) return Fail(core.error());
  // Held as the base type so that the sampler can take the core's place.
  std::shared_ptr<Core> top = std::move(*core);
  if (cfg.sampling) {
    SamplerOptions so;
    so.first = cfg.sampling->initial;
    so.thereafter = cfg.sampling->thereafter;
    auto sampled = SamplerCore::New(top, so);
    if (!sampled) return Fail(sampled.error());
    top = std::move(*sampled);
  }
  return Logger(std::move(top)).WithClock(options.clock);
}

Result<BuiltLogger> BuildLoggerAndReturnConfig(const Configuration& cfg, const BuildOptions& options) {
  LoggerConfig lc;
  lc.level = AtomicLevel(Level::kInfo);
  lc.encoder_config = NewEncoderConfig(cfg.encoder_config);
  lc.output_paths = {"stdout"};
  lc.error_output_paths = {"stdout"};
  lc.initial_fields = cfg.fields;
  // The file joins both lists at the same position, which keeps them equal, so NewLogger opens it
  // once.
  if (!cfg.file.empty()) {
    lc.output_paths.push_back(cfg.file);
    lc.error_output_paths.push_back(cfg.file);
  }
  if (!cfg.level.empty()) {
    auto level = ParseLevel(cfg.level);
    if (!level) return Fail(errors::WithMessagef(level.error(), "unable to parse log level {}", cfg.level));
    // The level has to be replaced before NewLogger copies it: a new AtomicLevel set afterwards
    // would leave the returned record without a hold on the logger's level.
    lc.level = AtomicLevel(*level);
  }
  auto logger = NewLogger(lc, options);
  if (!logger) return Fail(logger.error());
  return BuiltLogger{std::move(*logger), std::move(lc)};
}

Result<Logger> BuildLogger(const Configuration& cfg, const BuildOptions& options) {
  auto built = BuildLoggerAndReturnConfig(cfg, options);
  if (!built) return Fail(errors::Propagate(built.error()));
  return std::move(built->logger);
}

}  // namespace quorv::log

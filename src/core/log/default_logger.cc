#include "core/log/default_logger.h"

#include "core/log/build.h"

namespace quorv::log {
namespace {

Logger MakeDefaultLogger() {
  LoggerConfig cfg;
  cfg.level = AtomicLevel(Level::kInfo);
  cfg.encoder_config.time_encoder = TimeEncoder::kEpochSeconds;
  cfg.output_paths = {"stdout"};
  cfg.error_output_paths = {"stderr"};
  // Standard output needs nothing that can fail; should that ever change, the fallback is to drop entries
  // rather than to fail every component that logs.
  auto logger = NewLogger(cfg);
  return logger ? std::move(*logger) : Nop();
}

}  // namespace

const Logger& DefaultLogger() {
  static const Logger logger = MakeDefaultLogger();
  return logger;
}

}  // namespace quorv::log

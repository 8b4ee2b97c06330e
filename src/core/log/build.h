#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/log/config.h"
#include "core/log/encoder.h"
#include "core/log/logger.h"
#include "core/log/sink.h"

// Building the process logger from the `logging` section.
namespace quorv::log {

struct SamplingConfig {
  uint64_t initial = 100;
  uint64_t thereafter = 100;
};

// Everything the logger was built from. level is shared with the logger: setting it changes what the logger
// lets through at once.
struct LoggerConfig {
  AtomicLevel level = AtomicLevel(Level::kInfo);
  bool development = false;
  bool disable_caller = true;
  bool disable_stacktrace = true;
  std::optional<SamplingConfig> sampling = SamplingConfig{};
  std::string encoding = "json";  // or "console"
  EncoderConfig encoder_config;
  std::vector<std::string> output_paths;
  std::vector<std::string> error_output_paths;
  std::map<std::string, nlohmann::json> initial_fields;
};

// What building may replace; the defaults are the real ones.
struct BuildOptions {
  std::shared_ptr<Sink> stdout_sink;   // nullptr: the process's standard output
  std::shared_ptr<Sink> stderr_sink;   // nullptr: the process's standard error
  std::shared_ptr<const Clock> clock;  // nullptr: the system clock
};

struct BuiltLogger {
  Logger logger;
  LoggerConfig config;
};

// The logger of a logging section: JSON lines on standard output (and appended to `file` when set), at
// `level` (Info by default), sampled per message and level (first 100 of each second, then every 100th).
Result<BuiltLogger> BuildLoggerAndReturnConfig(const Configuration& cfg, const BuildOptions& options = {});
// The same without the configuration record; a failure carries a stack trace.
Result<Logger> BuildLogger(const Configuration& cfg, const BuildOptions& options = {});

// The logger that a configuration record describes: opens the outputs and stacks the sampler over the core.
Result<Logger> NewLogger(const LoggerConfig& cfg, const BuildOptions& options = {});

}  // namespace quorv::log

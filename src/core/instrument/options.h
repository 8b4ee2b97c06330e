#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "core/instrument/prom/registry.h"
#include "core/instrument/scope/buckets.h"
#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"

// What every component receives to log and measure itself: an immutable value whose setters return changed
// copies, so it is shared by every task without locks.
namespace quorv::instrument {

using Duration = std::chrono::nanoseconds;

struct TimerOptions {
  enum class TimerType { kStandard = 0, kHistogram = 1 };

  TimerType type = TimerType::kStandard;
  // Fraction of recordings kept by standard timers; sampling applies only within (0, 1).
  double standard_sample_rate = 0;
  scope::Buckets histogram_buckets;

  // As instrument::NewTimer with these options.
  scope::Timer NewTimer(const scope::Scope& scope, std::string_view name) const;
};

class Profiler {
 public:
  virtual ~Profiler() = default;
  virtual Error StartCPUProfile(std::string_view name) = 0;
  virtual Error StopCPUProfile() = 0;
  virtual Error WriteHeapProfile(std::string_view name) = 0;
};

// Does nothing, successfully.
class NoOpProfiler final : public Profiler {
 public:
  Error StartCPUProfile(std::string_view) override { return {}; }
  Error StopCPUProfile() override { return {}; }
  Error WriteHeapProfile(std::string_view) override { return {}; }
};

class Options {
 public:
  // The defaults: no logger (Logger gives the process default), no sampled logger, the no-op scope, sampling
  // rate 1, standard timers, a report interval of 1 s, no custom build tags, the no-op profiler, no registry.
  Options();

  Options SetLogger(log::Logger logger) const;
  // The stored logger, else the process default logger (the same instance every time).
  const log::Logger& Logger() const;

  Options SetSampledLogger(log::Logger logger) const;
  // The stored low-sampled logger; without one, a logger with no output.
  const log::Logger& SampledLogger() const { return sampled_logger_; }
  bool HasSampledLogger() const { return sampled_logger_.core() != nullptr; }

  Options SetMetricsScope(scope::Scope scope) const;
  const scope::Scope& MetricsScope() const { return scope_; }

  Options SetTimerOptions(TimerOptions options) const;
  const TimerOptions& GetTimerOptions() const { return *timer_options_; }

  Options SetReportInterval(Duration interval) const;
  Duration ReportInterval() const { return report_interval_; }

  Options SetCustomBuildTags(std::map<std::string, std::string> tags) const;
  const std::map<std::string, std::string>& CustomBuildTags() const { return *custom_build_tags_; }

  Options SetProfiler(std::shared_ptr<instrument::Profiler> profiler) const;
  const std::shared_ptr<instrument::Profiler>& GetProfiler() const { return profiler_; }

  Options SetPrometheusRegistry(std::shared_ptr<prom::Registry> registry) const;
  // The registry this value's scope is exported through, if any.
  const std::shared_ptr<prom::Registry>& PromRegistry() const { return registry_; }

 private:
  std::optional<log::Logger> logger_;
  log::Logger sampled_logger_;
  scope::Scope scope_;
  std::shared_ptr<const TimerOptions> timer_options_;
  Duration report_interval_ = std::chrono::seconds(1);
  std::shared_ptr<const std::map<std::string, std::string>> custom_build_tags_;
  std::shared_ptr<instrument::Profiler> profiler_;
  std::shared_ptr<prom::Registry> registry_;
};

// The default options (see Options()).
Options NewOptions();

}  // namespace quorv::instrument

/*
 * Implements the setters of Options by copying the whole value, changing one field of the copy and
 * returning it, so the receiver stays as it was. Timer options, build tags, profiler and registry
 * sit behind shared pointers, which copies share until a setter puts in a new one. The constructor
 * fills the first three, so the getters that dereference them do not meet null.
 */
#include "core/instrument/options.h"

#include "core/instrument/timer.h"
#include "core/log/default_logger.h"

namespace quorv::instrument {

// The qualified name is needed: a plain NewTimer would find this member first, not the free
// function.
scope::Timer TimerOptions::NewTimer(const scope::Scope& scope, std::string_view name) const {
  return instrument::NewTimer(scope, name, *this);
}

Options::Options()
    : timer_options_(std::make_shared<const TimerOptions>()),
      custom_build_tags_(std::make_shared<const std::map<std::string, std::string>>()),
      profiler_(std::make_shared<NoOpProfiler>()) {}

Options NewOptions() { return Options(); }

Options Options::SetLogger(log::Logger logger) const {
  Options o = *this;
  o.logger_ = std::move(logger);
  return o;
}

// A stored logger is returned by reference into this value, so the reference must not outlive it.
const log::Logger& Options::Logger() const { return logger_ ? *logger_ : log::DefaultLogger(); }

Options Options::SetSampledLogger(log::Logger logger) const {
  Options o = *this;
  o.sampled_logger_ = std::move(logger);
  return o;
}

Options Options::SetMetricsScope(scope::Scope scope) const {
  Options o = *this;
  o.scope_ = std::move(scope);
  return o;
}

Options Options::SetTimerOptions(TimerOptions options) const {
  Options o = *this;
  o.timer_options_ = std::make_shared<const TimerOptions>(std::move(options));
  return o;
}

Options Options::SetReportInterval(Duration interval) const {
  Options o = *this;
  o.report_interval_ = interval;
  return o;
}

Options Options::SetCustomBuildTags(std::map<std::string, std::string> tags) const {
  Options o = *this;
  o.custom_build_tags_ = std::make_shared<const std::map<std::string, std::string>>(std::move(tags));
  return o;
}

Options Options::SetProfiler(std::shared_ptr<instrument::Profiler> profiler) const {
  Options o = *this;
  // Null becomes the no-op profiler, so callers can use GetProfiler without a check.
  o.profiler_ = profiler ? std::move(profiler) : std::make_shared<NoOpProfiler>();
  return o;
}

Options Options::SetPrometheusRegistry(std::shared_ptr<prom::Registry> registry) const {
  Options o = *this;
  o.registry_ = std::move(registry);
  return o;
}

}  // namespace quorv::instrument

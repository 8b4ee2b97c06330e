#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/context.h"
#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "discovery/prometheus/sd/discoverer.h"

namespace quorv::discovery::prometheus::sd {

// A polling mechanism's refresh_interval must be positive (a ticker of zero never stops firing): "<key>:
// refresh_interval must be greater than 0", key being the mechanism's ("http_sd_configs").
Result<void> ValidateRefreshInterval(std::string_view key, std::chrono::nanoseconds interval);

// Sleeps until t, or less when ctx is cancelled first; false once cancelled.
bool SleepUntil(const core::Context& ctx, std::chrono::steady_clock::time_point t);
inline bool SleepFor(const core::Context& ctx, std::chrono::nanoseconds d) {
  return SleepUntil(ctx, std::chrono::steady_clock::now() + d);
}

// One refresh: the complete current groups of the source, or why they could not be read.
using RefreshFunc = std::function<Result<std::vector<TargetGroup>>(const core::Context& ctx)>;

struct RefreshOptions {
  std::string mechanism;  // the metrics' "mechanism" label: "http", "dns", ...
  std::chrono::nanoseconds interval{0};
  RefreshFunc refresh;
};

// The discoverer of the mechanisms that poll: one refresh at once, then one at every tick of a fixed-rate ticker
// of the interval (ticks missed while a refresh runs are dropped, so a slow refresh is followed by the next one
// right away; refreshes never overlap). A successful refresh sends all its groups, changed or not; a failed one
// logs "Unable to refresh target groups", counts "prometheus_sd_refresh_failures_total" and sends nothing, so the
// manager keeps the last groups. Every attempt's duration goes to "prometheus_sd_refresh_duration_seconds".
class RefreshDiscoverer final : public Discoverer {
 public:
  RefreshDiscoverer(const DiscovererOptions& options, RefreshOptions refresh);

  void Run(const core::Context& ctx, const GroupsSink& up) override;

 private:
  log::Logger logger_;
  RefreshOptions refresh_;
  instrument::scope::Counter failures_;
  instrument::scope::Timer duration_;
};

}  // namespace quorv::discovery::prometheus::sd

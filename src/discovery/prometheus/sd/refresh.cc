#include "discovery/prometheus/sd/refresh.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "discovery/prometheus/sd/metrics.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool SleepUntil(const core::Context& ctx, std::chrono::steady_clock::time_point t) {
  // The cancellation may run its callback on another thread just as the wait ends: the state it touches is shared,
  // so it outlives this call.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
  };
  auto state = std::make_shared<State>();
  core::ContextRegistration reg(ctx, [state] {
    std::lock_guard lock(state->mu);
    state->cancelled = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait_until(lock, t, [&] { return state->cancelled; });
  return !state->cancelled;
}

Result<void> ValidateRefreshInterval(std::string_view key, std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) return Fail(errors::Errorf("{}: refresh_interval must be greater than 0", key));
  return {};
}

RefreshDiscoverer::RefreshDiscoverer(const DiscovererOptions& options, RefreshOptions refresh)
    : logger_(options.logger),
      refresh_(std::move(refresh)),
      failures_(
          options.scope.Tagged({{"mechanism", refresh_.mechanism}}).Counter("prometheus_sd_refresh_failures_total")),
      duration_(DurationSummary(options.scope.Tagged({{"mechanism", refresh_.mechanism}}),
                                "prometheus_sd_refresh_duration_seconds")) {}

void RefreshDiscoverer::Run(const core::Context& ctx, const GroupsSink& up) {
  const auto interval = std::max(refresh_.interval, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
  auto next = Clock::now();
  while (!ctx.Cancelled()) {
    const auto start = Clock::now();
    auto groups = refresh_.refresh(ctx);
    duration_.Record(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
    if (ctx.Cancelled()) return;
    if (groups) {
      up(std::move(*groups));
    } else {
      failures_.Inc(1);
      logger_.Error("Unable to refresh target groups", {log::String("err", groups.error().Message())});
    }
    // The ticker's next tick. Where ticks passed during the refresh, one of them is kept (the ticker holds one)
    // and the others are dropped: the next refresh starts at once and the ticks after it stay on the grid.
    next += interval;
    const auto now = Clock::now();
    if (next <= now) {
      next += ((now - next) / interval) * interval;
      continue;
    }
    if (!SleepUntil(ctx, next)) return;
  }
}

}  // namespace quorv::discovery::prometheus::sd

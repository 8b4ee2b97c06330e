#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/context.h"

namespace quorv::retry {

using NowFn = std::function<std::chrono::system_clock::time_point()>;

// Waits until the clock reaches deadline; false when ctx ends first. The clock is looked at again at least every
// 100 ms, so a clock that tests move by hand wakes the sleeper soon after it passes the deadline.
bool SleepUntil(const NowFn& now, std::chrono::system_clock::time_point deadline, const core::Context& ctx);

// A blocking limiter whose slots lie 1/rate seconds apart, shared by all callers. After an idle spell callers may
// catch up by up to `slack` slots at once before they wait again.
class RateLimiter {
 public:
  RateLimiter(uint32_t per_second, NowFn now, int slack = 10);

  // Reserves the next slot and sleeps on the clock until it comes; false when ctx ends first (the slot is spent).
  bool Take(const core::Context& ctx);

 private:
  const NowFn now_;
  const std::chrono::nanoseconds per_request_;
  const std::chrono::nanoseconds max_slack_;
  absl::Mutex mu_;
  std::optional<std::chrono::system_clock::time_point> next_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::retry

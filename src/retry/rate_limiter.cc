/*
 * Reserves evenly spaced slots under a lock and lets each caller sleep until its own slot after
 * releasing it. Waiting callers therefore do not block new reservations. The sleep polls the given
 * clock and ends early on cancellation.
 */
#include "retry/rate_limiter.h"

#include <algorithm>
#include <memory>

namespace quorv::retry {

bool SleepUntil(const NowFn& now, std::chrono::system_clock::time_point deadline, const core::Context& ctx) {
  // Shared with the cancellation callback, which may still run after the registration is gone.
  struct Wake {
    absl::Mutex mu;
    bool cancelled ABSL_GUARDED_BY(mu) = false;
  };
  auto wake = std::make_shared<Wake>();
  const core::ContextRegistration reg(ctx, [wake] {
    absl::MutexLock l(&wake->mu);
    wake->cancelled = true;
  });
  constexpr std::chrono::nanoseconds kLookAgain = std::chrono::milliseconds(100);
  for (;;) {
    const auto t = now();
    if (t >= deadline) return true;
    const auto wait = std::min<std::chrono::nanoseconds>(deadline - t, kLookAgain);
    absl::MutexLock l(&wake->mu);
    if (wake->mu.AwaitWithTimeout(absl::Condition(&wake->cancelled), absl::FromChrono(wait))) return false;
  }
}

// A rate of 0 is treated as 1 per second, which avoids a division by zero.
RateLimiter::RateLimiter(uint32_t per_second, NowFn now, int slack)
    : now_(std::move(now)),
      per_request_(std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max<uint32_t>(per_second, 1)),
      max_slack_(per_request_ * slack) {}

bool RateLimiter::Take(const core::Context& ctx) {
  const auto now = now_();
  std::chrono::system_clock::time_point slot;
  {
    absl::MutexLock l(&mu_);
    // At 1 per second with a slack of 10, a caller 60 s after the last slot gets one 10 s in the
    // past, and the next ten callers also pass at once.
    if (!next_) {
      next_ = now;
    } else if (now - *next_ > max_slack_ + per_request_) {
      // Idle for a while: keep at most the slack of the unused slots.
      next_ = now - max_slack_;
    } else {
      *next_ += per_request_;
    }
    slot = *next_;
  }
  if (slot <= now) return !ctx.Cancelled();
  return SleepUntil(now_, slot, ctx);
}

}  // namespace quorv::retry

/*
 * Supplies the process-wide steady clock and a lock-free limiter that lets callers through at most
 * once per period.
 */
#include "traces/sender/clock.h"

#include <thread>

namespace quorv::traces::sender {
namespace {

class SystemClock final : public SenderClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<const SenderClock> SystemSenderClock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

bool OneTokenLimiter::Allow() {
  int64_t now = clock_->Now().time_since_epoch().count();
  int64_t last = last_.load(std::memory_order_relaxed);
  // The kNever test comes first because now - INT64_MIN could overflow. A failed exchange reloads
  // last, so losing to another caller usually ends the loop with false.
  while (last == kNever || now - last >= period_.count()) {
    if (last_.compare_exchange_weak(last, now, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace quorv::traces::sender

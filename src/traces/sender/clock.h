#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

// Time as the senders see it, so that tests can step it.
namespace quorv::traces::sender {

class SenderClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~SenderClock() = default;
  virtual TimePoint Now() const = 0;
  virtual void Sleep(std::chrono::nanoseconds d) const = 0;
};

// The steady clock, and a real sleep.
std::shared_ptr<const SenderClock> SystemSenderClock();

// Grants one call in each period: a bucket of one token, refilled at one token per period, starting full.
class OneTokenLimiter {
 public:
  OneTokenLimiter(std::shared_ptr<const SenderClock> clock, std::chrono::nanoseconds period)
      : clock_(std::move(clock)), period_(period) {}
  // Thread-safe.
  bool Allow();

 private:
  std::shared_ptr<const SenderClock> clock_;
  std::chrono::nanoseconds period_;
  std::atomic<int64_t> last_{kNever};
  static constexpr int64_t kNever = INT64_MIN;
};

}  // namespace quorv::traces::sender

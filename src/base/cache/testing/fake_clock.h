/*
 * Supplies a time that stands still until a test advances it, held in one atomic tick count so
 * that threads may read and move it at once.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace quorv::cache::testing {

// A clock the test moves by hand.
class FakeClock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50)))
      : now_ns_(start.time_since_epoch().count()) {}
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now_ns_.load()));
  }
  void Advance(std::chrono::nanoseconds d) {
    // Converted to the system clock's own tick; whatever is finer than a tick is cut off.
    now_ns_.fetch_add(std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count());
  }
  std::function<std::chrono::system_clock::time_point()> Fn() {
    // Captures this, so the clock must outlive the function.
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> now_ns_;
};

}  // namespace quorv::cache::testing

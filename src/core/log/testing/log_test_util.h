/*
 * Gives logging tests fixed times and a fixed zone: a clock moved by hand, a conversion from Unix
 * nanoseconds, and a guard that swaps TZ and puts it back.
 */
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/log/logger.h"
#include "core/log/time_format.h"

namespace quorv::log::testing {

// A clock that stands still until moved.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unix_nanos) : nanos_(unix_nanos) {}
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(nanos_.load()));
  }
  void Advance(std::chrono::nanoseconds d) { nanos_ += d.count(); }

 private:
  std::atomic<int64_t> nanos_;
};

inline std::chrono::system_clock::time_point At(int64_t unix_nanos) {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(unix_nanos));
}

// Sets the process's time zone for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied, since the setenv below may invalidate the string from getenv. An empty old_ means TZ
    // was not set, and the destructor then unsets it, as an empty TZ is not the same as none.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ReloadTimeZone();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ReloadTimeZone();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace quorv::log::testing

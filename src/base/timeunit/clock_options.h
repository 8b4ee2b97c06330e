#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorv::timeunit {

// The source of the current time.
using NowFn = std::function<std::chrono::system_clock::time_point()>;

// Clock options: an immutable value; each setter returns a changed copy and leaves the receiver alone.
class Options {
 public:
  std::chrono::nanoseconds MaxNegativeSkew() const { return max_negative_skew_; }
  std::chrono::nanoseconds MaxPositiveSkew() const { return max_positive_skew_; }
  const timeunit::NowFn& NowFn() const { return now_fn_; }
  Options SetMaxNegativeSkew(std::chrono::nanoseconds d) const;
  Options SetMaxPositiveSkew(std::chrono::nanoseconds d) const;
  Options SetNowFn(timeunit::NowFn fn) const;

 private:
  friend Options NewOptions(const std::function<std::optional<std::string>(std::string_view)>& lookup_env);

  timeunit::NowFn now_fn_;
  std::chrono::nanoseconds max_positive_skew_{0};
  std::chrono::nanoseconds max_negative_skew_{0};
};

// The variable that makes use of the default clock fatal, so tests catch code that forgot to inject a clock.
inline constexpr std::string_view kPanicOnDefaultClockEnv = "PANIC_ON_DEFAULT_CLOCK";

// Options with the system clock and no skews. When PANIC_ON_DEFAULT_CLOCK reads as true ("1", "t", "T",
// "TRUE", "true", "True"), the clock instead ends the process when it is called. The variable is read on
// every call.
Options NewOptions();
Options NewOptions(const std::function<std::optional<std::string>(std::string_view)>& lookup_env);

}  // namespace quorv::timeunit

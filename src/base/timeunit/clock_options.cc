/*
 * Builds clock options and their changed copies. NewOptions looks up the guard variable once and
 * picks the clock function from it, so the choice travels with the options and their copies.
 */
#include "base/timeunit/clock_options.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace quorv::timeunit {
namespace {

// Exact, case-sensitive match: "TRue" or "yes" leaves the system clock in place.
bool ReadsAsTrue(std::string_view v) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  for (auto t : kTrue) {
    if (v == t) return true;
  }
  return false;
}

}  // namespace

Options Options::SetMaxNegativeSkew(std::chrono::nanoseconds d) const {
  Options o = *this;
  o.max_negative_skew_ = d;
  return o;
}

Options Options::SetMaxPositiveSkew(std::chrono::nanoseconds d) const {
  Options o = *this;
  o.max_positive_skew_ = d;
  return o;
}

Options Options::SetNowFn(timeunit::NowFn fn) const {
  Options o = *this;
  o.now_fn_ = std::move(fn);
  return o;
}

Options NewOptions(const std::function<std::optional<std::string>(std::string_view)>& lookup_env) {
  Options o;
  auto v = lookup_env(kPanicOnDefaultClockEnv);
  if (v && ReadsAsTrue(*v)) {
    // Building guarded options is harmless; the process ends only when this function is called, so
    // replacing it through SetNowFn avoids the abort.
    o.now_fn_ = []() -> std::chrono::system_clock::time_point {
      std::fputs(fmt::format("default clock used with {}=true\n", kPanicOnDefaultClockEnv).c_str(), stderr);
      std::abort();
    };
  } else {
    o.now_fn_ = [] { return std::chrono::system_clock::now(); };
  }
  return o;
}

Options NewOptions() {
  return NewOptions([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace quorv::timeunit

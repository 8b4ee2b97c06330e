/*
 * Maps stored unit numbers to durations and short names through two tables indexed by the raw
 * number. Methods that read a duration check IsValid first and report an invalid unit as an error.
 */
#include "base/timeunit/unit.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace quorv::timeunit {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The order must match the Unit constants and kUnitStrings. Entry 0 is a zero duration, which must
// never be used as a divisor. A year is a flat 365 days.
constexpr std::array<Duration, kUnitCount> kUnitsToDuration = {
    Duration(0), seconds(1), milliseconds(1), microseconds(1), Duration(1),
    minutes(1),  hours(1),   hours(24),       hours(24 * 365),
};

constexpr std::array<std::string_view, kUnitCount> kUnitStrings = {
    "unknown", "s", "ms", "us", "ns", "m", "h", "d", "y",
};

}  // namespace

const Error& ErrUnrecognizedTimeUnit() {
  static const Error err = errors::Plain("unrecognized time unit");
  return err;
}

const Error& ErrNegativeDuraton() {
  static const Error err = errors::Plain("duration cannot be negative");
  return err;
}

// Rejects 0, the None unit, as well as numbers past the table.
bool Unit::IsValid() const { return raw_ >= 1 && raw_ < kUnitCount; }

Result<Duration> Unit::Value() const {
  if (!IsValid()) return Fail(errors::Propagate(ErrUnrecognizedTimeUnit()));
  return kUnitsToDuration[raw_];
}

Result<int64_t> Unit::Count(Duration d) const {
  if (d < Duration(0)) return Fail(errors::Propagate(ErrNegativeDuraton()));
  if (!IsValid()) return Fail(errors::Propagate(ErrUnrecognizedTimeUnit()));
  // Integer division drops the remainder: 1500ms counted in seconds gives 1.
  return d / kUnitsToDuration[raw_];
}

int64_t Unit::MustCount(Duration d) const {
  auto n = Count(d);
  if (!n) {
    std::fprintf(stderr, "time unit %u: %s\n", unsigned{raw_}, n.error().Message().c_str());
    std::abort();
  }
  return *n;
}

Error Unit::Validate() const {
  if (!IsValid()) return errors::Propagate(ErrUnrecognizedTimeUnit());
  // An empty Error stands for success.
  return {};
}

std::string_view Unit::String() const { return IsValid() ? kUnitStrings[raw_] : kUnitStrings[0]; }

}  // namespace quorv::timeunit

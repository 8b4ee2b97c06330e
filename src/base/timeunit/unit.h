#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/errors/error.h"

namespace quorv::timeunit {

using Duration = std::chrono::nanoseconds;

// "unrecognized time unit"
const Error& ErrUnrecognizedTimeUnit();
// "duration cannot be negative"
const Error& ErrNegativeDuraton();

// A time unit. The numbers are stored in commit-log records, so they never change.
class Unit {
 public:
  constexpr Unit() = default;
  constexpr explicit Unit(uint16_t raw) : raw_(raw) {}

  constexpr uint16_t raw() const { return raw_; }
  constexpr bool operator==(const Unit&) const = default;

  // The unit's duration; ErrUnrecognizedTimeUnit for an invalid unit.
  Result<Duration> Value() const;
  // d in whole units, rounded toward zero. A negative d fails first, then an invalid unit.
  Result<int64_t> Count(Duration d) const;
  // Count, where an error is a programming error that ends the process.
  int64_t MustCount(Duration d) const;
  bool IsValid() const;
  Error Validate() const;
  // The short text ("s", "ms", ...); "unknown" for anything invalid.
  std::string_view String() const;

 private:
  uint16_t raw_ = 0;
};

inline constexpr Unit None{0};
inline constexpr Unit Second{1};
inline constexpr Unit Millisecond{2};
inline constexpr Unit Microsecond{3};
inline constexpr Unit Nanosecond{4};
inline constexpr Unit Minute{5};
inline constexpr Unit Hour{6};
inline constexpr Unit Day{7};
inline constexpr Unit Year{8};

// The number of entries of the unit table, None included.
inline constexpr uint16_t kUnitCount = 9;

}  // namespace quorv::timeunit

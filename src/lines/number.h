#pragma once

#include <cstdint>
#include <string_view>

#include "base/errors/error.h"

namespace quorv::lines {

// A 64-bit float in the syntax of the line protocols: strconv::ParseFloat with hexadecimal forms (a hexadecimal
// mantissa needs a "p" exponent) and a sign before "NaN". A number beyond the float range fails rather than
// becoming an infinity; one below it becomes 0 or a subnormal.
Result<double> ParseFloat(std::string_view s);

// A base-10 signed 64-bit integer with an optional sign; fails on anything else and on overflow.
Result<int64_t> ParseInt(std::string_view s);

// Whole seconds (the fraction truncated toward zero) as milliseconds, or nothing when the value is not finite or
// its milliseconds leave the 64-bit range.
bool SecondsToMillis(double seconds, int64_t& millis);

}  // namespace quorv::lines

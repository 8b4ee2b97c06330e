#pragma once

#include <cstdint>
#include <string_view>

#include "base/errors/error.h"

// Floating-point and integer texts with the rules and error texts of Go's strconv, which the exporters' clients,
// the line protocols and other scrapers follow.
namespace quorv::strconv {

// The bits of the NaN that every parsed "NaN" becomes: the NaN Go's math.NaN() returns, distinct from the
// staleness marker.
inline constexpr uint64_t kParsedNaNBits = 0x7ff8000000000001;
double ParsedNaN();

// What a dialect accepts beyond plain decimals and the special words.
struct FloatSyntax {
  bool hex = false;         // "0x1.8p3": a hexadecimal mantissa, which needs a "p" exponent
  bool signed_nan = false;  // "+NaN", "-NaN"
};

// A decimal floating-point number: an optional sign, digits with an optional point (one digit at least), an
// optional exponent; or inf, infinity (with an optional sign) or nan, in any letter case. Underscores are refused.
// Fails with "strconv.ParseFloat: parsing \"x\": invalid syntax", or "...: value out of range" when the magnitude
// is above the largest double; a magnitude below the smallest one gives zero or a subnormal. Errors carry no stack
// trace: bad numbers come from outside and are counted, not debugged.
Result<double> ParseFloat(std::string_view s, FloatSyntax syntax = {});

// A base-10 signed 64-bit integer, with an optional sign when allow_sign; "strconv.ParseInt: parsing \"x\": value
// out of range" when it does not fit, "...: invalid syntax" for anything else.
Result<int64_t> ParseInt64(std::string_view s, bool allow_sign = true);

}  // namespace quorv::strconv

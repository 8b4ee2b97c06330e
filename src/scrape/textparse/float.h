#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"

// Number conversions of the text exposition formats, with the rules (and error texts) of Go's strconv, which the
// exporters' own clients and other scrapers use.
namespace quorv::textparse {

// The bits of the NaN that every parsed "NaN" becomes: the NaN Go's math.NaN() returns, distinct from the
// staleness marker.
inline constexpr uint64_t kParsedNaNBits = 0x7ff8000000000001;
double ParsedNaN();

// A decimal floating-point number: an optional sign, digits with an optional point (one digit at least), an
// optional exponent; or inf, infinity (with an optional sign) or nan (without), in any letter case. Hexadecimal
// forms and underscores are refused. Fails with "strconv.ParseFloat: parsing \"x\": invalid syntax", or "...: value
// out of range" when the magnitude is above the largest double; a magnitude below the smallest one gives zero.
Result<double> ParseGoFloat(std::string_view s);

// The value of a sample, exemplar or OpenMetrics timestamp: a text holding "p", "P" or "_" fails with the parser
// error "unsupported character in float"; otherwise as ParseGoFloat, with any NaN given the bits kParsedNaNBits.
Result<double> parseFloat(std::string_view s);

// A run of decimal digits as a signed 64-bit integer; "strconv.ParseInt: parsing \"x\": value out of range" when it
// does not fit, "...: invalid syntax" for anything but digits.
Result<int64_t> ParseDecimalInt64(std::string_view digits);

// Seconds to milliseconds as a conversion of seconds * 1000 to a signed 64-bit integer, truncated toward zero; NaN,
// the infinities and results outside the 64-bit range give -9223372036854775808, as on the exporters' platforms.
int64_t SecondsToMillis(double seconds);

// Label texts for quantiles and bucket bounds: "1.0", "0.0", "-1.0", "NaN", "+Inf", "-Inf", else the shortest text
// that reads back as the same double, plain for decimal exponents -4 to 5 and with an exponent (e+06, e-05)
// otherwise, with ".0" added when it has neither a point nor an exponent.
void AppendOpenMetricsFloat(std::string& out, double f);
std::string formatOpenMetricsFloat(double f);

}  // namespace quorv::textparse

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/strconv/float.h"

// Number conversions of the text exposition formats, with the rules (and error texts) of Go's strconv, which the
// exporters' own clients and other scrapers use.
namespace quorv::textparse {

using strconv::kParsedNaNBits;
using strconv::ParsedNaN;

// strconv::ParseFloat in its plain syntax: no hexadecimal forms, no sign before nan.
inline Result<double> ParseGoFloat(std::string_view s) { return strconv::ParseFloat(s); }

// The value of a sample, exemplar or OpenMetrics timestamp: a text holding "p", "P" or "_" fails with the parser
// error "unsupported character in float"; otherwise as ParseGoFloat, with any NaN given the bits kParsedNaNBits.
Result<double> parseFloat(std::string_view s);

// A run of decimal digits (no sign) as a signed 64-bit integer, with strconv::ParseInt64's errors.
inline Result<int64_t> ParseDecimalInt64(std::string_view digits) { return strconv::ParseInt64(digits, false); }

// Seconds to milliseconds as a conversion of seconds * 1000 to a signed 64-bit integer, truncated toward zero; NaN,
// the infinities and results outside the 64-bit range give -9223372036854775808, as on the exporters' platforms.
int64_t SecondsToMillis(double seconds);

// Label texts for quantiles and bucket bounds: "1.0", "0.0", "-1.0", "NaN", "+Inf", "-Inf", else the shortest text
// that reads back as the same double, plain for decimal exponents -4 to 5 and with an exponent (e+06, e-05)
// otherwise, with ".0" added when it has neither a point nor an exponent.
void AppendOpenMetricsFloat(std::string& out, double f);
std::string formatOpenMetricsFloat(double f);

}  // namespace quorv::textparse

#include "scrape/textparse/float.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/strconv/quote.h"
#include "scrape/textparse/parser_error.h"

namespace quorv::textparse {
Result<double> parseFloat(std::string_view s) {
  auto v = strconv::ParseFloat(s);
  if (v) return *v;  // a parsed NaN has the bits kParsedNaNBits already
  // The plain syntax takes no "p" or "_" at all, so only a failed text can hold one.
  for (char c : s) {
    if (c == 'p' || c == 'P' || c == '_') {
      return Fail(errors::Propagate(NewParserErr(errors::Plain("unsupported character in float"))));
    }
  }
  return Fail(errors::Propagate(v.error()));
}

int64_t SecondsToMillis(double seconds) {
  double ms = seconds * 1000;
  // The range of int64 is [-2^63, 2^63); anything else (NaN included) converts to the minimum.
  if (!(ms >= -9223372036854775808.0 && ms < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

void AppendOpenMetricsFloat(std::string& out, double f) {
  if (f == 1) {
    out += "1.0";
    return;
  }
  if (f == 0) {
    out += "0.0";
    return;
  }
  if (f == -1) {
    out += "-1.0";
    return;
  }
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (f > std::numeric_limits<double>::max()) {
    out += "+Inf";
    return;
  }
  if (f < -std::numeric_limits<double>::max()) {
    out += "-Inf";
    return;
  }
  // The shortest round-trip digits, from the scientific form d.ddde±XX.
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof(sci), f, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(res.ptr - sci));
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  char digits[24];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  if (neg) out += '-';
  if (exp < -4 || exp >= 6) {
    out.append(sci + (neg ? 1 : 0), s.size());
    return;
  }
  // Plain notation; dp is the position of the decimal point relative to the digits.
  int dp = exp + 1;
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits, nd);
    return;
  }
  if (static_cast<size_t>(dp) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(dp) - nd, '0');
    out += ".0";
    return;
  }
  out.append(digits, static_cast<size_t>(dp));
  out += '.';
  out.append(digits + dp, nd - static_cast<size_t>(dp));
}

std::string formatOpenMetricsFloat(double f) {
  std::string out;
  AppendOpenMetricsFloat(out, f);
  return out;
}

}  // namespace quorv::textparse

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
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the common prefix of s and the lower-case word, ignoring the letter case of s.
size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// The special words: [+-]inf, [+-]infinity and nan, in any case, standing for the whole text.
bool Special(std::string_view s, double& out) {
  if (s.empty()) return false;
  double sign = 1;
  size_t nsign = 0;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    nsign = 1;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  if (Lower(s[0]) == 'i') {
    size_t n = CommonPrefixIgnoreCase(s, "infinity");
    if ((n == 3 || n == 8) && n == s.size()) {
      out = sign * std::numeric_limits<double>::infinity();
      return true;
    }
    return false;
  }
  if (nsign == 0 && Lower(s[0]) == 'n' && s.size() == 3 && CommonPrefixIgnoreCase(s, "nan") == 3) {
    out = ParsedNaN();
    return true;
  }
  return false;
}

Error FloatError(std::string_view s, std::string_view why) {
  std::string msg = "strconv.ParseFloat: parsing ";
  strconv::AppendQuote(msg, s);
  msg += ": ";
  msg += why;
  return errors::Plain(std::move(msg));
}

Error IntError(std::string_view s, std::string_view why) {
  std::string msg = "strconv.ParseInt: parsing ";
  strconv::AppendQuote(msg, s);
  msg += ": ";
  msg += why;
  return errors::Plain(std::move(msg));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Plain decimals of at most 15 digits, an optional minus and point, no exponent: most sample values. Their digits
// make an exact integer below 2^53 and the scale an exact power of ten, so one division rounds as the full
// conversion does. False for any other text, which takes the general road.
bool FastDecimal(std::string_view s, double* out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) i = 1;
  if (s.size() - i > 16) return false;
  uint64_t v = 0;
  const size_t first = i;
  while (i < s.size() && IsDigit(s[i])) v = v * 10 + static_cast<uint64_t>(s[i++] - '0');
  size_t digits = i - first;
  size_t scale = 0;
  if (i < s.size() && s[i] == '.') {
    const size_t frac = ++i;
    while (i < s.size() && IsDigit(s[i])) v = v * 10 + static_cast<uint64_t>(s[i++] - '0');
    scale = i - frac;
    digits += scale;
  }
  if (i != s.size() || digits == 0 || digits > 15) return false;
  const double d = static_cast<double>(v) / kPow10[scale];
  *out = neg ? -d : d;
  return true;
}

}  // namespace

double ParsedNaN() { return std::bit_cast<double>(kParsedNaNBits); }

Result<double> ParseGoFloat(std::string_view s) {
  double fast = 0;
  if (FastDecimal(s, &fast)) return fast;
  double special = 0;
  if (Special(s, special)) return special;

  // One sign at most; from_chars takes only the minus.
  std::string_view body = s;
  std::string_view mantissa = s;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) mantissa.remove_prefix(1);
  if (!s.empty() && s[0] == '+') body.remove_prefix(1);
  // from_chars also takes words (nan, inf) and signs where Go does not: only digits or a point may open the number.
  if (mantissa.empty() || !(IsDigit(mantissa[0]) || mantissa[0] == '.')) return Fail(FloatError(s, "invalid syntax"));
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ptr != body.data() + body.size()) return Fail(FloatError(s, "invalid syntax"));
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: strtod tells which, and gives the signed zero or the denormal of an underflow.
    std::string copy(body);
    double r = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(r)) return Fail(FloatError(s, "value out of range"));
    return r;
  }
  if (ec != std::errc()) return Fail(FloatError(s, "invalid syntax"));
  return v;
}

Result<double> parseFloat(std::string_view s) {
  double fast = 0;
  if (FastDecimal(s, &fast)) return fast;
  for (char c : s) {
    if (c == 'p' || c == 'P' || c == '_') {
      return Fail(errors::Propagate(NewParserErr(errors::Plain("unsupported character in float"))));
    }
  }
  auto v = ParseGoFloat(s);
  if (!v) return Fail(errors::Propagate(v.error()));
  if (std::isnan(*v)) return ParsedNaN();
  return *v;
}

Result<int64_t> ParseDecimalInt64(std::string_view digits) {
  if (digits.empty()) return Fail(errors::Propagate(IntError(digits, "invalid syntax")));
  uint64_t v = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char c : digits) {
    if (!IsDigit(c)) return Fail(errors::Propagate(IntError(digits, "invalid syntax")));
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return Fail(errors::Propagate(IntError(digits, "value out of range")));
    v = v * 10 + d;
  }
  return static_cast<int64_t>(v);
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

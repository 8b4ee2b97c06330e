#include "base/strconv/float.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/strconv/quote.h"

namespace quorv::strconv {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EqualFold(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (Lower(s[i]) != lower_word[i]) return false;
  }
  return true;
}

Error NumberError(std::string_view func, std::string_view s, std::string_view reason) {
  std::string msg = "strconv.";
  msg.append(func);
  msg.append(": parsing ");
  AppendQuote(msg, s);
  msg.append(": ");
  msg.append(reason);
  return errors::NoTrace(errors::Plain(std::move(msg)));
}

// Plain decimals of at most 15 digits, an optional minus and point, no exponent: most values. Their digits make an
// exact integer below 2^53 and the scale an exact power of ten, so one division rounds as the full conversion
// does. False for any other text, which takes the general road.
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

Result<double> ParseFloat(std::string_view s, FloatSyntax syntax) {
  double fast = 0;
  if (FastDecimal(s, &fast)) return fast;
  auto invalid = [&] { return Fail(NumberError("ParseFloat", s, "invalid syntax")); };

  std::string_view body = s;
  bool negative = false;
  bool has_sign = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    has_sign = true;
    body.remove_prefix(1);
  }
  if (body.empty()) return invalid();
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualFold(body, "nan")) {
    if (has_sign && !syntax.signed_nan) return invalid();
    return ParsedNaN();
  }
  auto format = std::chars_format::general;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    if (!syntax.hex) return invalid();
    body.remove_prefix(2);
    if (body.find_first_of("pP") == std::string_view::npos) return invalid();
    format = std::chars_format::hex;
  }
  // from_chars also takes words (nan, inf) and signs where Go does not: only digits or a point may open the number.
  if (body.empty() || !(IsDigit(body[0]) || body[0] == '.')) return invalid();
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, format);
  if (ptr != body.data() + body.size()) return invalid();
  if (ec == std::errc::result_out_of_range) {
    // Overflow fails; underflow reads as the signed zero or the subnormal that strtod gives.
    std::string copy(s);
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return Fail(NumberError("ParseFloat", s, "value out of range"));
    return v;
  }
  if (ec != std::errc()) return invalid();
  return negative ? -value : value;
}

Result<int64_t> ParseInt64(std::string_view s, bool allow_sign) {
  std::string_view digits = s;
  bool negative = false;
  if (allow_sign && !digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(NumberError("ParseInt", s, "invalid syntax"));
  // The magnitude is gathered unsigned: the minimum's magnitude is one above the maximum.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t v = 0;
  // The first fault met decides the error, as in Go: a bad character, or the digit that overflows.
  for (char c : digits) {
    if (!IsDigit(c)) return Fail(NumberError("ParseInt", s, "invalid syntax"));
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return Fail(NumberError("ParseInt", s, "value out of range"));
    v = v * 10 + d;
  }
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace quorv::strconv

#include "lines/number.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/strconv/parse.h"
#include "base/strconv/quote.h"

namespace quorv::lines {
namespace {

Error NumberError(std::string_view func, std::string_view s, std::string_view reason) {
  std::string msg = "strconv.";
  msg.append(func);
  msg.append(": parsing ");
  strconv::AppendQuote(msg, s);
  msg.append(": ");
  msg.append(reason);
  return errors::NoTrace(errors::Plain(std::move(msg)));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto invalid = [&] { return Fail(NumberError("ParseFloat", s, "invalid syntax")); };
  if (body.empty() || body[0] == '+' || body[0] == '-') return invalid();
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  auto format = std::chars_format::general;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    if (body.find_first_of("pP") == std::string_view::npos) return invalid();
    format = std::chars_format::hex;
  }
  // from_chars would take these as the specials handled above, or as a sign after a hex prefix.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) return invalid();
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, format);
  if (ptr != body.data() + body.size()) return invalid();
  if (ec == std::errc::result_out_of_range) {
    // Overflow fails; underflow reads as the nearest subnormal or zero. strtod tells them apart.
    std::string copy(s);
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return Fail(NumberError("ParseFloat", s, "value out of range"));
    return v;
  }
  if (ec != std::errc()) return invalid();
  return negative ? -value : value;
}

Result<int64_t> ParseInt(std::string_view s) {
  if (auto v = strconv::ParseInt(s)) return *v;
  // Tell overflow from bad syntax the way the error texts do.
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  return Fail(NumberError("ParseInt", s, all_digits ? "value out of range" : "invalid syntax"));
}

bool SecondsToMillis(double seconds, int64_t& millis) {
  if (!std::isfinite(seconds)) return false;
  double whole = std::trunc(seconds) * 1000;
  // 2^63 is exact as a double; anything at or beyond it in magnitude does not fit.
  if (whole >= 0x1p63 || whole < -0x1p63) return false;
  millis = static_cast<int64_t>(whole);
  return true;
}

}  // namespace quorv::lines

/*
 * Converts between size texts and byte counts. Parse adds up number and unit pairs in a double and
 * checks the range once at the end; String goes the other way with whole numbers and the largest
 * unit that divides evenly. Both rest on the same prefix table, where a position is the power of
 * 1024.
 */
#include "discovery/prometheus/byte_size.h"

#include <array>
#include <cmath>

namespace quorv::discovery::prometheus {
namespace {

constexpr std::array<std::string_view, 7> kPrefixes = {"", "K", "M", "G", "T", "P", "E"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The multiplier of a unit, or 0 for an unknown one.
double UnitScale(std::string_view unit) {
  if (unit == "B") return 1;
  double scale = 1;
  for (size_t i = 1; i < kPrefixes.size(); ++i) {
    scale *= 1024;
    // "MB" and "MiB" both give 1048576. A bare "M" is too short and counts as unknown.
    if (unit.size() >= 2 && unit.substr(0, 1) == kPrefixes[i]) {
      std::string_view rest = unit.substr(1);
      if (rest == "B" || rest == "iB") return scale;
    }
  }
  return 0;
}

// Leading decimal digits of s; sets digits to how many were read. Fails (returns false) beyond 2^63.
bool LeadingInt(std::string_view s, uint64_t& v, size_t& digits) {
  v = 0;
  digits = 0;
  while (digits < s.size() && IsDigit(s[digits])) {
    // Checked before multiplying, so that v * 10 plus a digit cannot wrap around in 64 bits.
    if (v > (uint64_t(1) << 63) / 10) return false;
    v = v * 10 + uint64_t(s[digits] - '0');
    if (v > (uint64_t(1) << 63)) return false;
    ++digits;
  }
  return true;
}

}  // namespace

Result<ByteSize> ByteSize::Parse(std::string_view text) {
  auto invalid = [&] { return Fail(errors::Errorf("units: invalid {}", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return ByteSize(0);
  if (s.empty()) return invalid();
  double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    uint64_t whole = 0;
    size_t n = 0;
    if (!LeadingInt(s, whole, n)) return invalid();
    // Kept now because n is reused for the fraction's digits.
    const bool pre = n > 0;
    s.remove_prefix(n);
    double value = double(whole);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      uint64_t frac = 0;
      if (!LeadingInt(s, frac, n)) return invalid();
      // For "1.5GiB" whole is 1, frac is 5 and n is 1, so value is 1.5 and the result is
      // 1610612736 bytes.
      value += double(frac) / std::pow(10.0, double(n));
      post = n > 0;
      s.remove_prefix(n);
    }
    // Digits on one side of the point are enough: ".5KB" is 512 bytes, but ".KB" is refused.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    const double scale = UnitScale(unit);
    if (scale == 0) return Fail(errors::Errorf("units: unknown unit {} in {}", unit, text));
    total += value * scale;
  }
  if (neg) total = -total;
  // 2^63 as a double is exact; anything at or above it does not fit.
  if (total >= 9223372036854775808.0 || total < -9223372036854775808.0) {
    return Fail(errors::New("units: overflow parsing unit"));
  }
  // The cast drops a fraction of a byte, so "1.5B" becomes 1.
  return ByteSize(int64_t(total));
}

std::string ByteSize::String() const {
  if (bytes_ == 0) return "0B";
  int64_t v = bytes_;
  size_t prefix = 0;
  // 1610612736 divides evenly twice, leaving 1536 with prefix "M", so it prints as "1536MiB".
  while (prefix + 1 < kPrefixes.size() && v % 1024 == 0) {
    v /= 1024;
    ++prefix;
  }
  return std::to_string(v) + std::string(kPrefixes[prefix]) + (prefix == 0 ? "B" : "iB");
}

}  // namespace quorv::discovery::prometheus

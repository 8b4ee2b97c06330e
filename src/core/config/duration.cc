/*
 * Turns duration text into signed nanoseconds and scales durations without wrapping around.
 * ParseDuration strips the sign, then loops over number-and-unit pairs: LeadingInt and
 * LeadingFraction each report how many bytes they used, the caller cuts those off the front, and
 * the unit found in kUnits scales the result into a running sum. The sum stays unsigned, with 2^63
 * as its ceiling, because that magnitude is valid for a negative result alone; the sign is applied
 * at the very end.
 */
#include "core/config/duration.h"

#include <cstdint>
#include <limits>

#include "core/config/enum_words.h"

namespace quorv::config {
namespace {

Error Invalid(std::string_view orig) { return errors::Errorf("time: invalid duration {}", GoQuote(orig)); }

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},                                          // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
};

// Leading decimal digits of s as an integer; overflow flags values past 2^63.
struct Leading {
  uint64_t value = 0;
  size_t used = 0;
  bool overflow = false;
};

Leading LeadingInt(std::string_view s) {
  Leading r;
  for (; r.used < s.size() && s[r.used] >= '0' && s[r.used] <= '9'; ++r.used) {
    if (r.overflow) continue;
    // 2^63 / 10 is 922337203685477580, so a value up to that can take one more digit without
    // wrapping the uint64_t. The second check below catches the last digit: 922337203685477580
    // followed by 9 is one past 2^63.
    if (r.value > (uint64_t(1) << 63) / 10) {
      r.overflow = true;
      continue;
    }
    r.value = r.value * 10 + uint64_t(s[r.used] - '0');
    if (r.value > (uint64_t(1) << 63)) r.overflow = true;
  }
  return r;
}

// Leading fraction digits: value and its scale (10^digits), ignoring digits that no longer fit.
struct Fraction {
  uint64_t value = 0;
  double scale = 1;
  size_t used = 0;
};

Fraction LeadingFraction(std::string_view s) {
  Fraction f;
  bool overflow = false;
  for (; f.used < s.size() && s[f.used] >= '0' && s[f.used] <= '9'; ++f.used) {
    // Digits that no longer fit are still consumed, so that the unit starts right after the whole
    // run; only precision is lost.
    if (overflow) continue;
    if (f.value > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    f.value = f.value * 10 + uint64_t(s[f.used] - '0');
    f.scale *= 10;
  }
  return f;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Compared after the sign is gone, so "+0" and "-0" pass as well. "00" is not covered and fails
  // further down for its missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(orig));
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(Invalid(orig));
    Leading whole = LeadingInt(s);
    if (whole.overflow) return Fail(Invalid(orig));
    bool pre = whole.used > 0;
    s.remove_prefix(whole.used);
    Fraction frac;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      frac = LeadingFraction(s);
      post = frac.used > 0;
      s.remove_prefix(frac.used);
    }
    if (!pre && !post) return Fail(Invalid(orig));
    // The unit runs up to the next digit or dot, which is how "1m30s" splits into two pairs. Other
    // bytes, spaces included, become part of the unit.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail(errors::Errorf("time: missing unit in duration {}", GoQuote(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const auto& k : kUnits) {
      if (k.name == u) unit = &k;
    }
    if (!unit) return Fail(errors::Errorf("time: unknown unit {} in duration {}", GoQuote(u), GoQuote(orig)));
    uint64_t v = whole.value;
    // Dividing the ceiling avoids a wrapping product: for "h" the limit is 2562047, so "3000000h"
    // is refused here.
    if (v > (uint64_t(1) << 63) / unit->nanos) return Fail(Invalid(orig));
    v *= unit->nanos;
    if (frac.value > 0) {
      // For "1.5h" this is 5 * (3600000000000 / 10) = 1800000000000 on top of the whole hour. The
      // cast drops anything below a nanosecond, so "1.9ns" gives 1.
      v += uint64_t(double(frac.value) * (double(unit->nanos) / frac.scale));
      if (v > (uint64_t(1) << 63)) return Fail(Invalid(orig));
    }
    d += v;
    if (d > (uint64_t(1) << 63)) return Fail(Invalid(orig));
  }
  // 2^63 has no positive int64_t counterpart to negate, so it maps straight to the minimum.
  if (neg) return Duration(d == (uint64_t(1) << 63) ? std::numeric_limits<int64_t>::min() : -int64_t(d));
  if (d > uint64_t(std::numeric_limits<int64_t>::max())) return Fail(Invalid(orig));
  return Duration(int64_t(d));
}

Duration SaturatingMultiply(Duration unit, uint64_t count) {
  const int64_t u = unit.count();
  if (u == 0 || count == 0) return Duration(0);
  // The largest count whose product still fits. A negative unit is negated in unsigned arithmetic,
  // since negating the minimum as int64_t would overflow.
  const uint64_t limit = u > 0 ? uint64_t(std::numeric_limits<int64_t>::max()) / uint64_t(u)
                               : uint64_t(std::numeric_limits<int64_t>::max()) / (uint64_t(0) - uint64_t(u));
  if (count > limit) return u > 0 ? Duration::max() : Duration::min();
  return Duration(u * int64_t(count));
}

}  // namespace quorv::config

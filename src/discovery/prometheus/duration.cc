/*
 * Reads and writes durations such as "1h30m" as nanoseconds. Both directions walk the same unit
 * table, largest unit first: the parser uses it to enforce the order of units, the formatter to
 * split off one unit after another. Parsing keeps the total below 2^63 so that it fits the signed
 * result, and formatting works in whole milliseconds.
 */
#include "discovery/prometheus/duration.h"

#include <array>
#include <cstdint>

#include "base/strconv/quote.h"

namespace quorv::discovery::prometheus {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// In the order they must appear.
constexpr uint64_t kMilli = 1'000'000;
constexpr std::array<Unit, 7> kUnits = {{
    {"y", kMilli * 1000 * 60 * 60 * 24 * 365},
    {"w", kMilli * 1000 * 60 * 60 * 24 * 7},
    {"d", kMilli * 1000 * 60 * 60 * 24},
    {"h", kMilli * 1000 * 60 * 60},
    {"m", kMilli * 1000 * 60},
    {"s", kMilli * 1000},
    {"ms", kMilli},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseModelDuration(std::string_view text) {
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return Fail(errors::New("empty duration string"));
  auto invalid = [&] { return Fail(errors::Errorf("not a valid duration string: {}", strconv::Quote(text))); };
  constexpr uint64_t kMax = uint64_t(1) << 63;  // one past the largest value
  std::string_view s = text;
  uint64_t total = 0;
  size_t next_unit = 0;  // units before this position have been used or skipped
  while (!s.empty()) {
    // Also refuses a sign, a space or a decimal point, since a number must start here.
    if (!IsDigit(s[0])) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > (UINT64_MAX - 9) / 10) return invalid();  // too many digits for any unit
      v = v * 10 + uint64_t(s[i] - '0');
    }
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !IsDigit(s[j])) ++j;
    if (j == 0) return invalid();
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    size_t pos = kUnits.size();
    for (size_t k = 0; k < kUnits.size(); ++k) {
      if (kUnits[k].name == unit) pos = k;
    }
    if (pos == kUnits.size()) {
      return Fail(errors::Errorf("unknown unit {} in duration {}", strconv::Quote(unit), strconv::Quote(text)));
    }
    // Units must get strictly smaller, so "30m1h" and "1h1h" are both refused while "1h30m"
    // passes.
    if (pos < next_unit) return invalid();
    next_unit = pos + 1;
    // Dividing first keeps the product from overflowing. Both it and the earlier total are then at
    // most 2^63 with the total strictly below, so the sum fits in 64 unsigned bits.
    if (v > kMax / kUnits[pos].nanos) return Fail(errors::New("duration out of range"));
    total += v * kUnits[pos].nanos;
    if (total >= kMax) return Fail(errors::New("duration out of range"));
  }
  return std::chrono::nanoseconds(int64_t(total));
}

std::string FormatModelDuration(std::chrono::nanoseconds d) {
  // Anything finer than a millisecond is cut off, so 1.5ms prints as "1ms" and 999999ns as "0s".
  int64_t ms = d.count() / int64_t(kMilli);
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out = "-";
    // Cannot overflow, because the division by a million has already brought the value far from
    // the limit.
    ms = -ms;
  }
  for (size_t k = 0; k < kUnits.size(); ++k) {
    const int64_t mult = int64_t(kUnits[k].nanos / kMilli);
    const bool exact_only = k < 2;  // years and weeks: "90d" reads better than "12w6d"
    // 14 days print as "2w", but 90 days are not a whole number of weeks and fall through to
    // "90d". From days down, remainders pass on to the next unit: 90 minutes give "1h30m".
    if (exact_only && ms % mult != 0) continue;
    if (int64_t v = ms / mult; v > 0) {
      out += std::to_string(v);
      out += kUnits[k].name;
      ms -= v * mult;
    }
  }
  return out;
}

Result<ModelDuration> ModelDuration::Parse(std::string_view text) {
  auto d = ParseModelDuration(text);
  if (!d) return Fail(d.error());
  return ModelDuration(*d);
}

}  // namespace quorv::discovery::prometheus

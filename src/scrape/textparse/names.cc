/*
 * Decides whether a byte or a whole string may be a metric name, a label name or UTF-8 text. The
 * name checks read lookup tables that are filled once from the character rules, one table for the
 * first byte and one for the later bytes of each kind of name.
 */
#include "scrape/textparse/names.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>

namespace quorv::textparse {
namespace internal {
namespace {

constexpr CharClasses MakeClasses() {
  CharClasses c{};
  for (int i = 0; i < 256; ++i) {
    bool letter = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z');
    bool digit = i >= '0' && i <= '9';
    c.label_start[i] = letter || i == '_';
    c.label_char[i] = letter || digit || i == '_';
    c.metric_start[i] = c.label_start[i] || i == ':';
    c.metric_char[i] = c.label_char[i] || i == ':';
  }
  return c;
}

}  // namespace

// The initializer is a constant expression, so the tables are ready before any dynamic
// initialization runs.
const CharClasses kCharClasses = MakeClasses();

}  // namespace internal

bool IsValidMetricName(std::string_view s) {
  if (s.empty() || !IsMetricNameStart(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!IsMetricNameChar(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view s) {
  if (s.empty() || !IsLabelNameStart(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!IsLabelNameChar(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool IsValidUTF8(std::string_view s) {
  // Label values are short and nearly always ASCII: a word-wise test avoids the validator's set-up.
  size_t i = 0;
  // The mask picks the top bit of each of the 8 bytes, so byte order does not matter, and memcpy
  // permits any alignment. One non-ASCII byte sends the whole string to the validator, not just
  // the remainder.
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) return simdjson::validate_utf8(s.data(), s.size());
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return simdjson::validate_utf8(s.data(), s.size());
  }
  return true;
}

}  // namespace quorv::textparse

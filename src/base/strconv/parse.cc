/*
 * Turns a whole text into a bool or an int64_t, with nullopt as the single answer to every
 * failure.
 */
#include "base/strconv/parse.h"

#include <charconv>

namespace quorv::strconv {

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    // from_chars takes no '+'; a second sign after it is not allowed either.
    if (digits.empty() || digits.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v, 10);
  // Both tests are needed: "12.5" converts without an error code but stops at the point, so ptr
  // falls short of end.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace quorv::strconv

/*
 * Maps configuration words to list positions and back, and builds the quoted text used in error
 * messages. ParseWord relies on WordIndex for the search and on JoinQuoted for its message; the
 * position is the enumeration's value, so reordering a list changes what stored values mean.
 */
#include "core/config/enum_words.h"

#include <fmt/format.h>

namespace quorv::config {

int WordIndex(std::string_view word, std::span<const std::string_view> words) {
  for (size_t i = 0; i < words.size(); ++i) {
    // The first match wins if a word is repeated.
    if (words[i] == word) return int(i);
  }
  return -1;
}

std::string_view WordAt(int value, std::span<const std::string_view> words) {
  if (value < 0 || size_t(value) >= words.size()) return "unknown";
  return words[size_t(value)];
}

Result<int> ParseWord(std::string_view type, std::string_view word, std::span<const std::string_view> words,
                      std::span<const std::string_view> listed) {
  // Decided before the search, so the first word of a list acts as its default.
  if (word.empty()) return 0;
  int i = WordIndex(word, words);
  // The search uses words but the message shows listed, so a word can be accepted without being
  // advertised.
  if (i < 0) return Fail(errors::Errorf("invalid {} '{}' valid types are: {}", type, word, JoinQuoted(listed)));
  return i;
}

Result<void> CheckWordIndex(std::string_view type, int value, size_t count) {
  if (value < 0 || size_t(value) >= count) return Fail(errors::Errorf("unrecognized {}: {}", type, value));
  return {};
}

std::string Join(std::span<const std::string_view> words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  // Unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and be
  // escaped as control bytes. Here they pass through unchanged, while byte 0x1b becomes \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string JoinQuoted(std::span<const std::string_view> words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += words[i];
    out += '"';
  }
  return out;
}

}  // namespace quorv::config

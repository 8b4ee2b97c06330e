#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/errors/error.h"

// Helpers of the enumeration types of the configuration: each reads a word from a fixed list.
namespace quorv::config {

// Position of word in words (exact, case-sensitive), or -1.
int WordIndex(std::string_view word, std::span<const std::string_view> words);

// The word at position value, or "unknown" outside the list.
std::string_view WordAt(int value, std::span<const std::string_view> words);

// Each word in double quotes, joined by ", ": "\"a\", \"b\"".
std::string JoinQuoted(std::span<const std::string_view> words);

// Go's %q of a text: double quotes around it, with quotes, backslashes and control bytes escaped. The result is
// also a YAML double-quoted scalar that reads back as the text.
std::string GoQuote(std::string_view text);

// The position of word in words, the empty text giving 0; any other word fails with
// "invalid <type> '<word>' valid types are: <listed>", listed being the words in double quotes joined by ", ".
Result<int> ParseWord(std::string_view type, std::string_view word, std::span<const std::string_view> words,
                      std::span<const std::string_view> listed);
inline Result<int> ParseWord(std::string_view type, std::string_view word, std::span<const std::string_view> words) {
  return ParseWord(type, word, words, words);
}

// "unrecognized <type>: <value>" when value is not a position in a list of count words.
Result<void> CheckWordIndex(std::string_view type, int value, size_t count);

// The words joined by sep.
std::string Join(std::span<const std::string_view> words, std::string_view sep);

}  // namespace quorv::config

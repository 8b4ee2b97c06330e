#pragma once

#include <span>
#include <string>
#include <string_view>

// Helpers of the enumeration types of the configuration: each reads a word from a fixed list.
namespace quorv::config {

// Position of word in words (exact, case-sensitive), or -1.
int WordIndex(std::string_view word, std::span<const std::string_view> words);

// The word at position value, or "unknown" outside the list.
std::string_view WordAt(int value, std::span<const std::string_view> words);

// Each word in double quotes, joined by ", ": "\"a\", \"b\"".
std::string JoinQuoted(std::span<const std::string_view> words);

// Go's %q of a text: double quotes around it, with quotes, backslashes and control bytes escaped.
std::string GoQuote(std::string_view text);

// The words joined by sep.
std::string Join(std::span<const std::string_view> words, std::string_view sep);

}  // namespace quorv::config

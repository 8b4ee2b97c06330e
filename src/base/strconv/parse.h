#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Number and boolean parsing with the rules of Go's strconv, which the command line and the environment follow.
namespace quorv::strconv {

// "1", "t", "T", "TRUE", "true", "True" give true; "0", "f", "F", "FALSE", "false", "False" give false; any
// other text gives nullopt.
std::optional<bool> ParseBool(std::string_view s);

// A base-10 signed 64-bit integer with an optional leading '+' or '-'; nullopt for any other text (blanks,
// fractions, underscores, an empty text) and for values out of range.
std::optional<int64_t> ParseInt(std::string_view s);

}  // namespace quorv::strconv

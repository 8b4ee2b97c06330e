#pragma once

#include <string>
#include <string_view>

// Double-quoted string literals in the form Go's strconv.Quote writes them. Flag errors, usage defaults and
// label sets print values this way, and peers and users compare those texts byte for byte.
namespace quorv::strconv {

// Appends s as a quoted literal: printable text as is, \a \b \f \n \r \t \v \\ \" for those bytes, \xHH for
// other control bytes and for bytes that are not valid UTF-8, \uHHHH or \UHHHHHHHH for runes that are not
// printable (controls, separators other than the ASCII space, format characters, private use, non-characters).
void AppendQuote(std::string& out, std::string_view s);

std::string Quote(std::string_view s);

}  // namespace quorv::strconv

/*
 * Maps a token kind to the fixed upper-case name that error texts print, through one switch with a
 * return in each case.
 */
#include "scrape/textparse/token.h"

#include <fmt/format.h>

namespace quorv::textparse {

std::string TokenString(token t) {
  switch (t) {
    case token::kInvalid: return "INVALID";
    case token::kEOF: return "EOF";
    case token::kLinebreak: return "LINEBREAK";
    case token::kWhitespace: return "WHITESPACE";
    case token::kHelp: return "HELP";
    case token::kType: return "TYPE";
    case token::kUnit: return "UNIT";
    case token::kEOFWord: return "EOFWORD";
    case token::kText: return "TEXT";
    case token::kComment: return "COMMENT";
    case token::kBlank: return "BLANK";
    case token::kMName: return "MNAME";
    case token::kBraceOpen: return "BOPEN";
    case token::kBraceClose: return "BCLOSE";
    case token::kLName: return "LNAME";
    case token::kLValue: return "LVALUE";
    case token::kComma: return "COMMA";
    case token::kEqual: return "EQUAL";
    case token::kTimestamp: return "TIMESTAMP";
    case token::kValue: return "VALUE";
  }
  // Numbers without an enumerator fall out of the switch and land here: 1, which the enum leaves
  // out, prints as "<invalid: 1>". The cast makes the scoped enum printable as a plain number.
  return fmt::format("<invalid: {}>", static_cast<int>(t));
}

}  // namespace quorv::textparse

#pragma once

#include <cstdint>
#include <string>

namespace quorv::textparse {

// The lexers' token kinds. The numbers and the names are part of the parsers' error texts ("expected equal, got
// \"LNAME\""), which users compare with what other scrapers print, so neither may change.
enum class token : int8_t {
  kInvalid = -1,
  kEOF = 0,
  kLinebreak = 2,
  kWhitespace = 3,
  kHelp = 4,
  kType = 5,
  kUnit = 6,
  kEOFWord = 7,
  kText = 8,
  kComment = 9,
  kBlank = 10,  // never produced
  kMName = 11,
  kBraceOpen = 12,
  kBraceClose = 13,
  kLName = 14,
  kLValue = 15,
  kComma = 16,
  kEqual = 17,
  kTimestamp = 18,
  kValue = 19,
};

// "INVALID", "EOF", "LINEBREAK", ... for the kinds above, "<invalid: %d>" for any other number.
std::string TokenString(token t);

}  // namespace quorv::textparse

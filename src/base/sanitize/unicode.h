#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorv::sanitize {

// U+FFFD, what an invalid UTF-8 sequence decodes to.
inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  int size;  // bytes taken: 1 for an invalid or truncated sequence

  // An invalid or truncated sequence (a valid encoding of U+FFFD itself takes 3 bytes).
  bool Invalid() const { return rune == kRuneError && size <= 1; }
};

// Decodes the first UTF-8 character of b: (kRuneError, 1) for an invalid, overlong, surrogate or truncated
// sequence, (kRuneError, 0) for an empty input.
DecodedRune DecodeRune(std::span<const char> b);

// Bytes of r's UTF-8 form, or -1 for a surrogate or a value beyond U+10FFFF.
int RuneLen(char32_t r);
// Writes r's UTF-8 form at out (which must have room for RuneLen(r) bytes) and returns the byte count.
int EncodeRune(char32_t r, char* out);

// Unicode classes: upper-case letter (Lu), letter (L), decimal digit (Nd); and the simple lower-case mapping.
bool IsUpper(char32_t r);
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
char32_t ToLower(char32_t r);

namespace unicode_tables {
struct Range {
  uint32_t lo, hi, stride;
};
struct CaseMapping {
  uint32_t from, to;
};
}  // namespace unicode_tables

}  // namespace quorv::sanitize

#include "base/sanitize/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorv::sanitize {
namespace {

DecodedRune Decode(std::string_view s) { return DecodeRune(std::span<const char>(s.data(), s.size())); }

TEST(UnicodeTest, DecodeRune) {
  struct Case {
    std::string_view in;
    char32_t rune;
    int size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},             // é
      {"\xE2\x82\xAC", 0x20AC, 3},       // €
      {"\xF0\x9F\x98\x80", 0x1F600, 4},  // emoji
      {"\xEF\xBF\xBD", kRuneError, 3},   // a real U+FFFD
      {"", kRuneError, 0},
      {"\x80", kRuneError, 1},              // lone continuation byte
      {"\xC3", kRuneError, 1},              // truncated
      {"\xE2\x82", kRuneError, 1},          // truncated
      {"\xC0\xAF", kRuneError, 1},          // overlong '/'
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xF4\x90\x80\x80", kRuneError, 1},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xC3\x28", kRuneError, 1},  // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    DecodedRune d = Decode(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
}

TEST(UnicodeTest, EncodeRoundTrip) {
  for (char32_t r : {char32_t{'x'}, char32_t{0xFF}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF},
                     char32_t{0x10000}, char32_t{0x10FFFF}}) {
    char buf[4];
    int n = EncodeRune(r, buf);
    EXPECT_EQ(n, RuneLen(r));
    DecodedRune d = Decode(std::string_view(buf, n));
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.size, n);
  }
  EXPECT_EQ(RuneLen(0xD800), -1);
  EXPECT_EQ(RuneLen(0x110000), -1);
}

TEST(UnicodeTest, Classes) {
  struct Case {
    char32_t r;
    bool upper, letter, digit;
    char32_t lower;
  };
  const Case cases[] = {
      {'A', true, true, false, 'a'},           {'z', false, true, false, 'z'},
      {'5', false, false, true, '5'},          {'_', false, false, false, '_'},
      {0xC9, true, true, false, 0xE9},        // É
      {0xE9, false, true, false, 0xE9},       // é
      {0xD7, false, false, false, 0xD7},      // ×, between upper-case Latin-1 letters
      {0x178, true, true, false, 0xFF},       // Ÿ
      {0x130, true, true, false, 'i'},        // İ: simple mapping only
      {0x1E9E, true, true, false, 0xDF},      // ẞ
      {0x391, true, true, false, 0x3B1},      // Greek Alpha
      {0x410, true, true, false, 0x430},      // Cyrillic A
      {0x1C5, false, true, false, 0x1C6},     // ǅ is title case: a letter with a lower case, not upper
      {0x4E2D, false, true, false, 0x4E2D},   // 中
      {0x663, false, false, true, 0x663},     // Arabic-Indic three
      {0xFF10, false, false, true, 0xFF10},   // full-width zero
      {0x2160, false, false, false, 0x2170},  // Roman numeral one: Nl, neither letter nor digit
      {0x1F600, false, false, false, 0x1F600}, {kRuneError, false, false, false, kRuneError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsUpper(c.r), c.upper);
    EXPECT_EQ(IsLetter(c.r), c.letter);
    EXPECT_EQ(IsDigit(c.r), c.digit);
    EXPECT_EQ(ToLower(c.r), c.lower);
  }
}

}  // namespace
}  // namespace quorv::sanitize

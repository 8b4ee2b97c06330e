#include "base/datadog/normalize.h"

#include <gtest/gtest.h>

#include <string>

namespace quorv::datadog {
namespace {

std::string Normalize(std::string in, std::vector<std::pair<int, int>>* buf) {
  Normalizer n = NewNormalizerWithBuffer(buf);
  std::span<char> out = n.NormalizeTag(std::span<char>(in.data(), in.size()));
  EXPECT_GE(out.data(), in.data());
  EXPECT_LE(out.data() + out.size(), in.data() + in.size()) << "the result views the input's storage";
  return std::string(out.data(), out.size());
}

TEST(NormalizeTagTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"env:prod", "env:prod"},
      {"a_b", "a_b"},
      {"Env:Prod", "env:prod"},
      {"a__b", "a_b"},
      {"ab_", "ab"},
      {"1ab", "ab"},
      {"foo!!bar", "foo_bar"},
      {"foo!", "foo"},
      {std::string(250, 'a'), std::string(200, 'a')},
      {":abc", ":abc"},
      {"_x", "x"},
      {"123", ""},
      {"-./!", ""},
      {"a-b.c/d:9", "a-b.c/d:9"},
      {"a_", "a"},
      {"a!b@c#d", "a_b_c_d"},
      {"a b  c", "a_b_c"},
      {"host:Ab_Cd", "host:ab_cd"},
      {"1.2.3:x", ":x"},                             // ':' counts as a first character
      {"a\xC3\xA9t\xC3\xA9", "a\xC3\xA9t\xC3\xA9"},  // été-like letters stay
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},    // ÉTÉ is lowered in place
      {"\xC4\xB0x", "\xC4\xB0x"},                    // İ lowers to one byte: kept as it is
      {"x\xE2\x82\xAC\xE2\x82\xACy", "x_y"},         // a run of two 3-byte symbols
      {"x\xFFy", "x_y"},                             // an invalid byte is one illegal character
      {"\xFF\xFE"
       "ab",
       "ab"},                      // invalid bytes at the start are trimmed
      {"a\xD9\xA3", "a\xD9\xA3"},  // a non-ASCII decimal digit after a letter
      {"\xD9\xA3"
       "a",
       "a"},  // but not at the start
  };
  std::vector<std::pair<int, int>> buf;
  buf.reserve(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Normalize(c.in, &buf), c.want);
  }
}

TEST(NormalizeTagTest, Limits) {
  std::vector<std::pair<int, int>> buf;
  // 200 characters of two bytes each pass the byte limit of 400 exactly.
  std::string two_byte;
  for (int i = 0; i < 210; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(Normalize(two_byte, &buf), two_byte.substr(0, 400));

  // Alternating legal and illegal characters make the most cuts a tag can have.
  std::string alternating;
  for (int i = 0; i < 300; ++i) alternating += "a!";
  std::string want;
  for (int i = 0; i < 100; ++i) want += "a_";
  want.pop_back();  // the 200th character is an illegal one at the end: dropped
  EXPECT_EQ(Normalize(alternating, &buf), want);
  EXPECT_EQ(buf.size(), 100u);

  // Bytes that are trimmed from the start count toward the byte limit but not the character limit.
  std::string padded = std::string(390, '_') + std::string(20, 'b');
  EXPECT_EQ(Normalize(padded, &buf), std::string(10, 'b'));
}

}  // namespace
}  // namespace quorv::datadog

/*
 * Pins the exact strings that the value helpers return, edge cases included.
 */
#include "discovery/prometheus/sd/values.h"

#include <gtest/gtest.h>

namespace quorv::discovery::prometheus::sd {
namespace {

// The inputs cover two-, three- and four-byte sequences, each giving one "_", a lone 0xFF byte, a
// leading digit that is kept, and the empty name.
TEST(ValuesTest, SanitizeLabelNameReplacesEachCodePoint) {
  const std::pair<std::string, std::string> cases[] = {
      {"my-key", "my_key"},
      {"a.b/c", "a_b_c"},
      {"Env_1", "Env_1"},
      {"9lives", "9lives"},
      {"caf\u00e9", "caf_"},
      {"\u20ac1", "_1"},
      {"\xff"
       "a",
       "_a"},
      {"", ""},
      {"\xf0\x9f\x98\x80", "_"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeLabelName(in), want) << in;
}

TEST(ValuesTest, JoinHostPortBracketsIPv6AndJoinTagsWraps) {
  EXPECT_EQ(JoinHostPort("10.0.0.1", 80), "10.0.0.1:80");
  // The brackets keep the address's own colons apart from the one before the port.
  EXPECT_EQ(JoinHostPort("2001:db8::1", 9100), "[2001:db8::1]:9100");
  EXPECT_EQ(JoinHostPort("", 80), ":80");
  const std::vector<std::string> tags = {"a", "b"};
  EXPECT_EQ(JoinTags(tags, ","), ",a,b,");
  EXPECT_EQ(JoinTags(tags, ";"), ";a;b;");
  // Consul's rule: an empty list still carries the separator at both ends.
  EXPECT_EQ(JoinTags({}, ","), ",,");
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd

#include "discovery/prometheus/sd/values.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorv::discovery::prometheus::sd {
namespace {

TEST(ValuesTest, SanitizeLabelNameReplacesEachCodePoint) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"kuma.io/zone", "kuma_io_zone"}, {"é", "_"},         {"a-é-b", "a___b"}, {"9lives", "9lives"},
      {"Mixed_Case", "Mixed_Case"},     {"\xff\xfe", "__"}, {"日本", "__"},     {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeLabelName(in), want) << in;
}

TEST(ValuesTest, JoinHostPortAndTags) {
  EXPECT_EQ(JoinHostPort("10.0.0.1", 80), "10.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("[::1]", "80"), "[[::1]]:80");
  EXPECT_EQ(JoinHostPort("", 9100), ":9100");
  const std::vector<std::string> tags{"a", "b"};
  EXPECT_EQ(JoinTags(tags, ","), ",a,b,");
  EXPECT_EQ(JoinTags({}, ","), ",,");
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd

#include "base/labels/labels.h"

#include <gtest/gtest.h>

namespace quorv::labels {
namespace {

TEST(LabelsTest, FromStringsSortsByNameAndLooksUp) {
  const Labels ls = Labels::FromStrings("job", "api", "__name__", "up", "instance", "10.0.0.1:9100");
  ASSERT_EQ(ls.Len(), 3u);
  std::vector<std::string> names;
  for (const Label& l : ls) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"__name__", "instance", "job"}));
  EXPECT_EQ(ls.Get("job"), "api");
  EXPECT_EQ(ls.Get("__name__"), "up");
  EXPECT_EQ(ls.Get("absent"), "");
  EXPECT_EQ(ls.Get("a"), "");    // before the first name
  EXPECT_EQ(ls.Get("zzz"), "");  // after the last
  EXPECT_TRUE(ls.Has("instance"));
  EXPECT_FALSE(ls.Has("jobs"));
  EXPECT_TRUE(Labels::FromStrings().IsEmpty());
}

TEST(LabelsTest, EqualityIgnoresGivenOrder) {
  const Labels a = Labels::FromStrings("a", "1", "b", "2");
  EXPECT_EQ(a, Labels::FromStrings("b", "2", "a", "1"));
  EXPECT_EQ(a, Labels::FromMap({{"b", "2"}, {"a", "1"}}));
  EXPECT_NE(a, Labels::FromStrings("a", "1", "b", "3"));
  EXPECT_NE(a, Labels::FromStrings("a", "1"));
  EXPECT_LT(Labels::FromStrings("a", "1"), a);  // a prefix orders first
  EXPECT_LT(a, Labels::FromStrings("a", "2"));
}

TEST(LabelsTest, StringIsPrometheusForm) {
  EXPECT_EQ(Labels().String(), "{}");
  EXPECT_EQ(Labels::FromStrings("c", "d", "a", "b").String(), R"({a="b", c="d"})");
  EXPECT_EQ(Labels::FromStrings("path", "C:\\tmp \"x\"\n").String(), R"({path="C:\\tmp \"x\"\n"})");
}

}  // namespace
}  // namespace quorv::labels

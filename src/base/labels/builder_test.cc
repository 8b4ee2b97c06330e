/*
 * Checks the builder's results against sets made with FromStrings, covering ownership of texts,
 * the order of Set and Del calls, and reuse through Reset. Each table case starts from a new
 * builder over the same base, so no edits carry over.
 */
#include "base/labels/builder.h"

#include <gtest/gtest.h>

#include <string>

namespace quorv::labels {
namespace {

TEST(BuilderTest, BuildsNewSetsAndNeverTouchesTheBase) {
  const Labels base = Labels::FromStrings("job", "api", "instance", "h:1", "empty", "");
  Builder b(base);
  {
    std::string value = "prod";
    b.Set("env", value).Del("instance").Set("job", "web");
    const Labels got = b.Labels();
    // The new text is as long as the old one, so it overwrites the same buffer and a result that
    // only viewed it would read XXXX.
    value.assign("XXXX");  // the result owns its texts
    EXPECT_EQ(got, Labels::FromStrings("env", "prod", "job", "web"));
  }
  // The base still counts three labels, the empty-valued one included, although the built set
  // leaves that one out.
  EXPECT_EQ(base.Len(), 3u);
  EXPECT_EQ(base.Get("job"), "api");
}

TEST(BuilderTest, Cases) {
  const Labels base = Labels::FromStrings("a", "1", "b", "2", "c", "3");
  struct Case {
    const char* name;
    void (*edit)(Builder&);
    Labels want;
  };
  const Case cases[] = {
      {"only deletions",
       [](Builder& b) {
         b.Del({"b", "zz"});
       },
       Labels::FromStrings("a", "1", "c", "3")},
      {"set then del of a base name", [](Builder& b) { b.Set("b", "9").Del("b"); },
       Labels::FromStrings("a", "1", "c", "3")},
      {"set then del of a new name", [](Builder& b) { b.Set("x", "9").Set("y", "8").Del("x"); },
       Labels::FromStrings("a", "1", "b", "2", "c", "3", "y", "8")},
      {"del then set", [](Builder& b) { b.Del("a").Set("a", "new"); },
       Labels::FromStrings("a", "new", "b", "2", "c", "3")},
      {"empty value", [](Builder& b) { b.Set("c", ""); }, Labels::FromStrings("a", "1", "b", "2")},
  };
  for (const Case& c : cases) {
    Builder b(base);
    c.edit(b);
    EXPECT_EQ(b.Labels(), c.want) << c.name;
  }
}

TEST(BuilderTest, NothingPendingGivesTheBaseAndResetTakesANewOne) {
  const Labels base = Labels::FromStrings("a", "1");
  Builder b(base);
  const Labels same = b.Labels();
  // Equal data pointers show that the base came back sharing its texts, not as a deep copy.
  EXPECT_EQ(same[0].value.data(), base[0].value.data());
  b.Set("x", "1");
  b.Reset(Labels::FromStrings("k", "v", "e", ""));
  EXPECT_EQ(b.Labels(), Labels::FromStrings("k", "v"));
}

}  // namespace
}  // namespace quorv::labels

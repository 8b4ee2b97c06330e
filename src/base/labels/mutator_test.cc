/*
 * Tests the label editor by flattening the edited set into one string, so a single comparison
 * covers names, values and order. The cases run small sets through Mutate or MutateNoSort and look
 * at removal order, sorting, how pending edits on one name combine, and what stays queued between
 * rounds. A last case adds enough labels to make the set grow.
 */
#include "base/labels/mutator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorv::labels {
namespace {

std::string Order(const Labels& ls) {
  std::string out;
  for (const Label& l : ls) out += std::string(l.name) + "=" + std::string(l.value) + " ";
  return out;
}

TEST(MutatorTest, AppliesEditsInPlaceWithSwapRemoval) {
  Labels ls = Labels::FromStrings("a", "1", "b", "2", "c", "3", "d", "4");
  Mutator m;
  // Label d, the last one, moves into b's place and e is appended, which gives a, d, c, e before
  // sorting.
  m.Del("b").Set("e", "5");
  EXPECT_EQ(Order(m.MutateNoSort(ls)), "a=1 d=4 c=3 e=5 ");
  Labels again = Labels::FromStrings("a", "1", "b", "2", "c", "3", "d", "4");
  EXPECT_EQ(Order(m.Mutate(again)), "a=1 c=3 d=4 e=5 ");
}

TEST(MutatorTest, NothingPendingLeavesTheSetUnsorted) {
  Labels ls = Labels::Borrow({{"z", "1"}, {"a", "2"}});
  Mutator m;
  EXPECT_EQ(Order(m.Mutate(ls)), "z=1 a=2 ");
}

TEST(MutatorTest, PendingListsInterplay) {
  struct Case {
    const char* name;
    void (*edit)(Mutator&);
    std::string want;
  };
  const Case cases[] = {
      {"del then set", [](Mutator& m) { m.Del("b").Set("b", "new"); }, "a=1 b=new c=3 "},
      {"set then del", [](Mutator& m) { m.Set("b", "new").Del("b"); }, "a=1 c=3 "},
      {"set then del of a new name", [](Mutator& m) { m.Set("x", "new").Del("x"); }, "a=1 b=2 c=3 "},
      {"set existing", [](Mutator& m) { m.Set("b", "new"); }, "a=1 b=new c=3 "},
      {"set twice", [](Mutator& m) { m.Set("x", "1").Set("x", "2"); }, "a=1 b=2 c=3 x=2 "},
      {"empty value deletes", [](Mutator& m) { m.Set("x", "1").Set("x", "").Set("a", ""); }, "b=2 c=3 "},
      {"del of absent name",
       [](Mutator& m) {
         m.Del({"nope", "c"});
       },
       "a=1 b=2 "},
  };
  for (const Case& c : cases) {
    Labels ls = Labels::FromStrings("a", "1", "b", "2", "c", "3");
    Mutator m;
    c.edit(m);
    EXPECT_EQ(Order(m.Mutate(ls)), c.want) << c.name;
  }
}

TEST(MutatorTest, EmptyValuesGoAndTheirDeletionStaysPending) {
  Labels ls = Labels::FromStrings("a", "1", "gone", "", "c", "3");
  Mutator m;
  // The caller queued nothing here; the empty value of gone alone takes Mutate past its early
  // return.
  EXPECT_EQ(Order(m.Mutate(ls)), "a=1 c=3 ");
  // Without Reset the queued deletion applies again: gone is re-added by the next set and removed.
  Labels again = Labels::FromStrings("gone", "back", "z", "1");
  EXPECT_EQ(Order(m.Mutate(again)), "z=1 ");
  EXPECT_FALSE(m.Empty());
  EXPECT_TRUE(m.Reset().Empty());
}

TEST(MutatorTest, GrowingPastCapacityKeepsEveryLabel) {
  Labels ls = Labels::FromStrings("a", "1");
  Mutator m;
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("n" + std::to_string(100 + i));
  // Set keeps only views, so names is filled completely first: a push_back after this point could
  // move the strings those views refer to.
  for (const std::string& n : names) m.Set(n, "v");
  m.Mutate(ls);
  EXPECT_EQ(ls.Len(), 21u);
  EXPECT_EQ(ls.Get("n119"), "v");
  EXPECT_EQ(ls.Get("a"), "1");
}

}  // namespace
}  // namespace quorv::labels

/*
 * Exercises the hash set directly and through its Set interface: duplicates, removal, shared
 * copies, early stop of iteration and the symmetric difference.
 */
#include "base/set/generic_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace quorv::set {
namespace {

using ::testing::UnorderedElementsAre;

TEST(MapSetTest, BasicOperations) {
  MapSet<uint64_t> s = New<uint64_t>();
  EXPECT_TRUE(s.Elements().empty());
  EXPECT_EQ(s.Len(), 0);
  EXPECT_FALSE(s.Has(1));

  EXPECT_EQ(New<uint64_t>({7, 7, 7}).Len(), 1);

  Set<uint64_t>& iface = s;  // the scrape engine holds it through the interface
  iface.AddAll({1, 2, 3, 2});
  iface.Add(3);
  EXPECT_EQ(iface.Len(), 3);
  // Neither 9 nor 8 is in the set; removing them does nothing, and only 1 leaves {1, 2, 3}.
  iface.RemoveAll({1, 9});
  iface.Remove(8);
  EXPECT_THAT(iface.Elements(), UnorderedElementsAre(2, 3));

  MapSet<uint64_t> alias = s;  // a copy shares the elements
  alias.Add(4);
  EXPECT_TRUE(s.Has(4));

  // Empties the table that alias refers to as well; it stays usable, as the Add below shows.
  iface.Clear();
  EXPECT_EQ(s.Len(), 0);
  s.Add(5);
  EXPECT_THAT(s.Elements(), UnorderedElementsAre(5));
}

TEST(MapSetTest, IterateStopsAtOnce) {
  auto s = New<std::string>({"a", "b", "c"});
  int calls = 0;
  s.Iterate([&](const std::string&) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  calls = 0;
  // The count is already at least 1 when compared, so this visitor never stops the walk and sees
  // all three elements.
  s.Iterate([&](const std::string&) { return ++calls > 0; });
  EXPECT_EQ(calls, 3);
}

TEST(MapSetTest, DiffIsSymmetric) {
  auto a = New<uint64_t>({1, 2, 3});
  auto b = New<uint64_t>({2, 3, 4});
  // 1 is only in a and 4 only in b; 2 and 3 are in both and drop out.
  EXPECT_THAT(a.Diff(b).Elements(), UnorderedElementsAre(1, 4));
  EXPECT_THAT(b.Diff(a).Elements(), UnorderedElementsAre(1, 4));
  EXPECT_EQ(a.Diff(a).Len(), 0);
  EXPECT_THAT(New<uint64_t>().Diff(b).Elements(), UnorderedElementsAre(2, 3, 4));
  EXPECT_THAT(a.Elements(), UnorderedElementsAre(1, 2, 3));
  EXPECT_THAT(b.Elements(), UnorderedElementsAre(2, 3, 4));
}

TEST(MapSetTest, RetryableStatusCodes) {
  const auto retryable = New<uint32_t>({4, 10, 14});
  EXPECT_TRUE(retryable.Has(14));
  EXPECT_FALSE(retryable.Has(13));
}

}  // namespace
}  // namespace quorv::set

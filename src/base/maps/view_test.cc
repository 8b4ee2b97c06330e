/*
 * Checks layered lookup, the helpers that copy maps, and the string hasher. The view tests build
 * their layers through CopyToImmutableStringMap, so they lean on the same helper that the later
 * tests check directly. The hasher tests tie the hash to a seed drawn per process; the last one
 * has a child process leave its seed in a file for the parent to compare with its own.
 */
#include "base/maps/view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/maps/maps.h"

namespace quorv::maps {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Visits = std::vector<std::pair<std::string, std::string>>;

// The const key matches the value type of the map, so the list can go straight to its constructor.
ImmutableMapPtr<std::string> Layer(std::initializer_list<std::pair<const std::string, std::string>> kv) {
  return CopyToImmutableStringMap(absl::flat_hash_map<std::string, std::string>(kv));
}

TEST(ViewTest, NewestLayerWins) {
  View<> v = View<>::NewView({Layer({{"a", "1"}}), nullptr, Layer({{"a", "2"}, {"b", "3"}})});
  ASSERT_NE(v.Get("a"), nullptr);
  EXPECT_EQ(*v.Get("a"), "2");
  EXPECT_EQ(*v.Get("b"), "3");
  EXPECT_EQ(v.Get("c"), nullptr);
  // One entry from the first layer and two from the last: a counts twice, and the null layer adds
  // nothing.
  EXPECT_EQ(v.NumKeysWithoutDedup(), 3);
  EXPECT_THAT(v.ToMutableMap(), UnorderedElementsAre(Pair("a", "2"), Pair("b", "3")));

  Visits visits;
  v.ForEach([&](std::string_view k, const std::string& val) {
    visits.emplace_back(k, val);
    return true;
  });
  ASSERT_EQ(visits.size(), 3u);
  // Only the first visit has a fixed place, since the oldest layer holds a single entry; the two
  // entries of the newer layer may come in either order.
  EXPECT_EQ(visits[0], std::make_pair(std::string("a"), std::string("1")));
  EXPECT_THAT(Visits(visits.begin() + 1, visits.end()), UnorderedElementsAre(Pair("a", "2"), Pair("b", "3")));
}

TEST(ViewTest, ForEachStopsAtOnce) {
  View<> v = View<>::NewView({Layer({{"a", "1"}, {"b", "2"}}), Layer({{"c", "3"}})});
  int calls = 0;
  v.ForEach([&](std::string_view, const std::string&) {
    ++calls;
    return false;
  });
  // With two entries in the first layer and one in the second, a single call shows that false ends
  // both the walk inside a layer and the loop over layers.
  EXPECT_EQ(calls, 1);
}

TEST(ViewTest, EmptyAbsentLayersResetAndClone) {
  View<> v;
  EXPECT_EQ(v.Get("a"), nullptr);
  EXPECT_TRUE(v.ToMutableMap().empty());
  v.Append(nullptr);
  EXPECT_EQ(v.NumKeysWithoutDedup(), 0);

  v.Append(Layer({{"a", "1"}}));
  // The clone has its own list of references to the same layers, so appending to it leaves v
  // alone, and resetting v later does not take the layers away from it.
  View<> c = v.Clone();
  c.Append(Layer({{"a", "2"}}));
  EXPECT_EQ(*v.Get("a"), "1");
  EXPECT_EQ(*c.Get("a"), "2");
  EXPECT_EQ(c.NumKeysWithoutDedup(), 2);

  v.Reset();
  EXPECT_EQ(v.Get("a"), nullptr);
  EXPECT_EQ(v.NumKeysWithoutDedup(), 0);
  EXPECT_EQ(*c.Get("a"), "2");
}

TEST(MapHelpersTest, ImmutableCopies) {
  auto empty = CopyToImmutableStringMap(absl::flat_hash_map<std::string, std::string>{});
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Len(), 0);
  // Compares addresses: the map must point at the shared hasher itself, not at an equal one.
  EXPECT_EQ(empty->hasher(), &StringHasher());
  EXPECT_TRUE(CopyFromImmutableStringMap<std::string>(nullptr).empty());

  auto m = Layer({{"a", "1"}, {"b", "2"}});
  EXPECT_THAT(CopyFromImmutableStringMap(m), UnorderedElementsAre(Pair("a", "1"), Pair("b", "2")));

  auto b = SeedBuilderWithImmutableStringMap(m);
  // Replaces the seeded value in the builder only; m keeps its own entry, as checked below.
  b.Set("b", "20");
  b.Set("c", "3");
  auto extended = b.Map();
  EXPECT_EQ(extended->hasher(), &StringHasher());
  EXPECT_THAT(CopyFromImmutableStringMap(extended),
              UnorderedElementsAre(Pair("a", "1"), Pair("b", "20"), Pair("c", "3")));
  EXPECT_EQ(*m->Get("b"), "2") << "the source never changes";
  EXPECT_EQ(b.Map(), nullptr) << "a builder yields its map once";
}

TEST(MapHelpersTest, CopyAndKeys) {
  absl::flat_hash_map<std::string, int> src{{"x", 1}, {"y", 2}};
  auto c = Copy(src);
  // Changed after the copy, so c must still hold 1.
  src["x"] = 10;
  EXPECT_EQ(c.at("x"), 1);
  EXPECT_THAT(Keys(c), UnorderedElementsAre("x", "y"));
  EXPECT_TRUE(Keys(absl::flat_hash_map<std::string, int>{}).empty());
}

TEST(StringHasherTest, SeededAndStable) {
  EXPECT_NE(Seed(), 0u);
  // Stable: the hash is of the key's bytes alone, not of where they lie or of which hasher object reads them.
  const std::string text = "a pod here";
  const SeededStringHasher another;
  // substr(2, 3) is the pod inside the longer text, with a space after it instead of a terminating
  // zero, so the hash must respect the view's length.
  EXPECT_EQ(StringHasher().Hash(std::string_view(text).substr(2, 3)), StringHasher().Hash("pod"));
  EXPECT_EQ(another.Hash(std::string("pod")), StringHasher().Hash("pod"));
  EXPECT_NE(StringHasher().Hash("pod"), StringHasher().Hash("pods"));
  // The 32-bit hash is the low half of the 64-bit XXH64 result under the process seed.
  EXPECT_EQ(StringHasher().Hash("pod"), static_cast<uint32_t>(XXH64("pod", 3, Seed())));
  EXPECT_TRUE(StringHasher().Equal("a", "a"));
  EXPECT_FALSE(StringHasher().Equal("a", "ab"));
}

// A fresh process (the threadsafe death-test style re-runs the binary) draws a different seed.
TEST(StringHasherDeathTest, NewProcessNewSeed) {
  // A plain fork would inherit the parent's memory, including a seed already drawn there, and the
  // two values would agree.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = ::testing::TempDir() + "/string_hasher_seed";
  // The block runs in the child, so Seed() inside it is the child's. The file carries the value
  // back because changes to the child's variables never reach the parent, and it is closed before
  // the exit so that the parent reads the whole number.
  EXPECT_EXIT(
      {
        FILE* f = std::fopen(path.c_str(), "w");
        std::fprintf(f, "%llu", static_cast<unsigned long long>(Seed()));
        std::fclose(f);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  unsigned long long child = 0;
  ASSERT_EQ(std::fscanf(f, "%llu", &child), 1);
  std::fclose(f);
  std::remove(path.c_str());
  EXPECT_NE(child, 0u);
  EXPECT_NE(child, Seed());
}

}  // namespace
}  // namespace quorv::maps

/*
 * Tests the probing map through both its public calls and the slot numbers that Iter exposes. A
 * helper lets a key's text dictate its hash, so collisions, runs and wrap-around can be laid out
 * by hand and checked slot by slot. Other cases follow key ownership: which bytes are stored, when
 * they are shared with a clone, and which keys reach the finalizer. A random run against std::map
 * closes the file.
 */
#include "base/maps/generic_map.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace quorv::maps {
namespace {

// Byte keys whose hash the test chooses: "h<N>..." hashes to N, so collisions and wrap-around are easy to set
// up. Finalised keys are counted.
struct CollidingKeys {
  std::map<std::string, int> finalized;

  // The finalizer captures this, so the CollidingKeys object must outlive every map, and every
  // clone, that may still call it.
  MapOptions<BytesKey> Options(bool with_finalize) {
    MapOptions<BytesKey> opts = BytesKeyMapOptions();
    opts.hash = [](const BytesKey& k) -> MapHash {
      std::string_view v = k.view();
      // Takes the digits between the leading letter and the dash: in "h7-a" the dash is at index
      // 2, so one character, "7", is parsed. A key without digits there makes stoull throw.
      return std::stoull(std::string(v.substr(1, v.find('-') - 1)));
    };
    if (with_finalize) opts.finalize = [this](const BytesKey& k) { ++finalized[std::string(k.view())]; };
    return opts;
  }
};

// Returns the address of the stored bytes rather than their content, so that two maps can be shown
// to share one buffer. It scans the table and gives nullptr when the key is missing.
const char* StoredKeyData(const Map<BytesKey, int>& m, std::string_view key) {
  for (const auto& [slot, e] : m.Iter()) {
    if (e.Key().view() == key) return e.Key().view().data();
  }
  return nullptr;
}

TEST(MapTest, EmptyMap) {
  auto m = NewMap<BytesKey, int>(BytesKeyMapOptions());
  EXPECT_EQ(m.Len(), 0);
  EXPECT_EQ(m.Get("a"), nullptr);
  EXPECT_FALSE(m.Contains("a"));
  m.Delete("a");
  m.Reset();
  EXPECT_EQ(m.Len(), 0);
}

TEST(MapTest, SetReplacesValueAndKeepsFirstStoredKey) {
  auto m = NewMap<BytesKey, int>(BytesKeyMapOptions());
  std::string buf = "container-1";
  m.Set(buf, 1);
  buf[0] = 'X';  // the caller may reuse its buffer: the map holds its own copy
  EXPECT_EQ(*m.Get("container-1"), 1);
  EXPECT_EQ(m.Get(buf), nullptr);

  // Remembering the address, not the text, is what tells a kept key from an equal new copy after
  // the second Set.
  const char* first_stored = m.Iter().begin()->second.Key().view().data();
  m.Set(std::string("container-1"), 2);
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(*m.Get("container-1"), 2);
  EXPECT_EQ(m.Iter().begin()->second.Key().view().data(), first_stored);
}

TEST(MapTest, CollidingKeysProbeToNextSlot) {
  CollidingKeys keys;
  auto m = NewMap<BytesKey, int>(keys.Options(false));
  m.Set("h7-a", 1);
  m.Set("h7-b", 2);
  ASSERT_EQ(m.Len(), 2);
  EXPECT_TRUE(m.Iter().contains(7));
  EXPECT_TRUE(m.Iter().contains(8));
  EXPECT_EQ(m.Iter().at(8).Key().view(), "h7-b");
  EXPECT_EQ(*m.Get("h7-a"), 1);
  EXPECT_EQ(*m.Get("h7-b"), 2);

  // Empties slot 7 in front of h7-b. Had h7-b stayed at slot 8, its lookup would start at 7, meet
  // the gap and report it absent, so Delete moves it back.
  m.Delete("h7-a");
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(m.Get("h7-a"), nullptr);
  EXPECT_EQ(*m.Get("h7-b"), 2);
  m.Set("h7-b", 3);  // found again, so replaced rather than added twice
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(*m.Get("h7-b"), 3);
}

TEST(MapTest, DeleteInsideARunKeepsEveryKeyReachable) {
  // A run of three keys on one hash, with a key of the next hash caught in it.
  CollidingKeys keys;
  auto m = NewMap<BytesKey, int>(keys.Options(false));
  m.Set("h1-a", 1);  // slot 1
  m.Set("h1-b", 2);  // slot 2
  m.Set("h2-x", 9);  // slot 3 (its own slot 2 is taken)
  m.Set("h1-c", 3);  // slot 4
  // Slot 2 becomes free. The walk then takes h2-x from slot 3 to its own slot 2, and h1-c from
  // slot 4 past the occupied 1 and 2 to slot 3. Slot 5 is free, which ends the walk and leaves 4
  // empty.
  m.Delete("h1-b");
  EXPECT_EQ(m.Len(), 3);
  EXPECT_EQ(*m.Get("h1-a"), 1);
  EXPECT_EQ(*m.Get("h2-x"), 9);
  EXPECT_EQ(*m.Get("h1-c"), 3);
  EXPECT_EQ(m.Iter().at(2).Key().view(), "h2-x");
  EXPECT_EQ(m.Iter().at(3).Key().view(), "h1-c");
  EXPECT_FALSE(m.Iter().contains(4));
}

TEST(MapTest, SlotNumbersWrapAround) {
  CollidingKeys keys;
  auto m = NewMap<BytesKey, int>(keys.Options(false));
  // This number is 2^64 - 1, the highest slot, so the second key's probe overflows to slot 0.
  m.Set("h18446744073709551615-a", 1);
  m.Set("h18446744073709551615-b", 2);
  EXPECT_EQ(m.Iter().at(0).Key().view(), "h18446744073709551615-b");
  // The walk after the removal also wraps: it starts at slot 0, finds the second key there and
  // puts it back at the highest slot.
  m.Delete("h18446744073709551615-a");
  EXPECT_EQ(*m.Get("h18446744073709551615-b"), 2);
  EXPECT_EQ(m.Iter().begin()->first, 18446744073709551615ull);
}

TEST(MapTest, FinalizeOnlyForKeysThatLeave) {
  CollidingKeys keys;
  auto m = NewMap<BytesKey, int>(keys.Options(true));
  m.Set("h1-a", 1);
  m.Set("h1-b", 2);
  m.Set("h3-c", 3);
  m.Set("h1-a", 10);  // replacing calls nothing
  EXPECT_TRUE(keys.finalized.empty());

  // UnsafeClone inserts with default key options, so its entries carry no finalize flag even
  // though the finalizer itself is copied along with the options.
  auto clone = m.UnsafeClone(0, [](const BytesKey&, const int&) { return true; });
  clone.Delete("h1-b");
  clone.Reset();
  EXPECT_TRUE(keys.finalized.empty()) << "a clone never finalises the keys it shares";

  m.Delete("h1-a");  // the re-placed h1-b is moved, not finalised
  EXPECT_EQ(keys.finalized, (std::map<std::string, int>{{"h1-a", 1}}));
  m.Reset();
  EXPECT_EQ(keys.finalized, (std::map<std::string, int>{{"h1-a", 1}, {"h1-b", 1}, {"h3-c", 1}}));

  m.Set("h5-d", 4);
  // Drops h5-d without the finalizer, unlike Reset, so its count stays absent.
  m.Reallocate();
  EXPECT_EQ(m.Len(), 0);
  EXPECT_EQ(keys.finalized.count("h5-d"), 0u);
}

TEST(MapTest, UnsafeCloneFiltersAndSharesKeys) {
  auto m = NewMap<BytesKey, int>(BytesKeyMapOptions());
  for (int i = 0; i < 10; ++i) m.Set("k" + std::to_string(i), i);

  auto none = m.UnsafeClone(7, [](const BytesKey&, const int&) { return false; });
  EXPECT_EQ(none.Len(), 0);
  EXPECT_EQ(none.options().initial_size, 7);

  // The values equal the key numbers, so the filter keeps k0, k2, k4, k6 and k8.
  auto even = m.UnsafeClone(5, [](const BytesKey&, const int& v) { return v % 2 == 0; });
  EXPECT_EQ(even.Len(), 5);
  EXPECT_EQ(*even.Get("k4"), 4);
  EXPECT_EQ(even.Get("k5"), nullptr);
  EXPECT_EQ(StoredKeyData(even, "k4"), StoredKeyData(m, "k4")) << "the clone copies no key bytes";
  // The clone's keys outlive the source.
  m.Reset();
  EXPECT_EQ(*even.Get("k8"), 8);
}

TEST(MapTest, EmptyBytesKey) {
  auto m = NewMap<BytesKey, int>(BytesKeyMapOptions());
  m.Set("", 5);
  EXPECT_EQ(*m.Get(""), 5);
  EXPECT_EQ(m.Iter().begin()->second.Key().view(), "");
  // An empty key still has a hash and takes a slot like any other; it does not stand for a free
  // one.
  EXPECT_EQ(m.Iter().begin()->first, XXH64("", 0, 0));
}

TEST(MapTest, Uint64KeysSitAtTheirOwnSlot) {
  auto m = NewMap<uint64_t, std::string>(Uint64KeyMapOptions());
  m.Set(42, "a");
  m.Set(43, "b");
  // The largest key lands on the last slot number, showing that no value is reserved as a marker.
  m.Set(~uint64_t{0}, "max");
  EXPECT_EQ(m.Iter().at(42).Value(), "a");
  EXPECT_EQ(m.Iter().at(~uint64_t{0}).Value(), "max");
  m.Delete(42);
  EXPECT_EQ(*m.Get(43), "b");
  EXPECT_EQ(m.Len(), 2);
}

// Against a reference map, with few distinct hash values so that runs, wrap-around and deletions inside runs
// all happen many times.
TEST(MapTest, RandomOperationsAgreeWithReference) {
  MapOptions<BytesKey> opts = BytesKeyMapOptions();
  // Leaves five hash values. The subtraction is unsigned, so remainders 0 and 1 become 2^64 - 2
  // and 2^64 - 1 while 2, 3 and 4 become 0, 1 and 2, which puts the runs across the wrap.
  opts.hash = [](const BytesKey& k) -> MapHash { return XXH64(k.view().data(), k.view().size(), 0) % 5 - 2; };
  auto m = NewMap<BytesKey, int>(opts);
  std::map<std::string, int> ref;
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(1);
  for (int i = 0; i < 20000; ++i) {
    std::string key = "k" + std::to_string(rng() % 40);
    switch (rng() % 3) {
      case 0:
        m.Set(key, i);
        ref[key] = i;
        break;
      case 1:
        m.Delete(key);
        ref.erase(key);
        break;
      default: {
        const int* got = m.Get(key);
        auto it = ref.find(key);
        ASSERT_EQ(got != nullptr, it != ref.end()) << key;
        if (got) {
          ASSERT_EQ(*got, it->second);
        }
      }
    }
    // Comparing sizes after every step catches a key stored twice, which a lookup alone would not
    // show.
    ASSERT_EQ(m.Len(), static_cast<int64_t>(ref.size()));
  }
  for (const auto& [k, v] : ref) ASSERT_EQ(*m.Get(k), v);
}

}  // namespace
}  // namespace quorv::maps

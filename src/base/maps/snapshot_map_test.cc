/*
 * Checks that copies taken from the map stay fixed while the map moves on, first step by step on
 * one thread, then with four writers and four readers at once. The threaded test can judge a copy
 * without knowing when it was taken, because writers store each key as its own value.
 */
#include "base/maps/snapshot_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorv::maps {
namespace {

using ::testing::UnorderedElementsAre;
using NamespacedName = std::pair<std::string, std::string>;

struct Pod {
  std::string ip;
};

TEST(SnapshotMapTest, SnapshotsDoNotChange) {
  auto m = NewSnapshotMap<NamespacedName, std::shared_ptr<const Pod>>();
  EXPECT_TRUE(m->Snapshot().empty());
  auto before = m->Snapshot();

  auto pod = std::make_shared<const Pod>(Pod{"10.0.0.1"});
  m->Upsert({"ns", "a"}, pod);
  m->Upsert({"ns", "b"}, std::make_shared<const Pod>(Pod{"10.0.0.2"}));
  EXPECT_TRUE(before.empty());

  // Taken with both pods in place, so the replacement of a and the removal of b below must leave
  // its two entries alone.
  auto snap = m->Snapshot();
  m->Upsert({"ns", "a"}, std::make_shared<const Pod>(Pod{"10.0.0.3"}));
  EXPECT_EQ(m->Len(), 2);
  EXPECT_EQ((*m->Get({"ns", "a"}))->ip, "10.0.0.3");
  // Compares pointers, so a copy that cloned the pod would fail even with an equal ip.
  EXPECT_EQ(snap.at({"ns", "a"}), pod) << "the snapshot shares the record it was taken with";

  EXPECT_FALSE(m->Delete({"ns", "zz"}));
  EXPECT_EQ(m->Len(), 2);
  EXPECT_TRUE(m->Delete({"ns", "b"}));
  EXPECT_FALSE(m->Get({"ns", "b"}).has_value());
  EXPECT_EQ(snap.size(), 2u);
  EXPECT_THAT(m->Keys(), UnorderedElementsAre(NamespacedName{"ns", "a"}));
}

TEST(SnapshotMapTest, ReadersAndWritersTogether) {
  SnapshotMap<int, int> m;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Every writer keeps key == value, so any snapshot must agree with itself.
        for (const auto& [k, v] : m.Snapshot()) {
          if (k != v) bad.fetch_add(1);
        }
        // Key 3 may be absent at this moment because writers also delete, so only a wrong value
        // counts as bad.
        if (auto v = m.Get(3); v && *v != 3) bad.fetch_add(1);
        (void)m.Keys();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 64 share no factor, so each writer reaches all 64 keys and they collide: i = 1, w
        // = 0 and i = 28, w = 3 both give 7.
        int k = (i * 7 + w) % 64;
        if (i % 3 == 0) {
          m.Delete(k);
        } else {
          m.Upsert(k, k);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so readers keep running until the last write.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(m.Len(), 64);
}

}  // namespace
}  // namespace quorv::maps

/*
 * Drives the update queue from a single thread through its public operations and checks what
 * PopAll hands back. Each test starts from a fresh queue, so no state passes between cases. PopAll
 * gives no order, so the tests expect a single entry, compare sizes, or sort the names before
 * comparing.
 */
#include "discovery/kubernetes/queues.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorv::discovery::kubernetes {
namespace {

struct Obj {
  int version;
};

std::shared_ptr<const Obj> V(int v) { return std::make_shared<const Obj>(Obj{v}); }

// What one name's pending entry reads: the object's version (-1 for a tombstone) and the gatherer id.
struct Pending {
  int version;
  int gatherer_id;
  bool operator==(const Pending&) const = default;
};

TEST(ProcessorUpdateQueueTest, TheLastChangeOfANameWins) {
  struct Case {
    const char* name;
    std::function<void(ProcessorUpdateQueue<Obj>&)> ops;
    Pending want;
  };
  // In "update then delete" the wanted id is 0 although the update came from gatherer 4: a
  // tombstone replaces the whole entry, id included.
  const Case cases[] = {
      {"updates", [](auto& q) { q.Upsert("ns", "a", V(1), 0), q.Upsert("ns", "a", V(2), 0); }, {2, 0}},
      {"update then delete", [](auto& q) { q.Upsert("ns", "a", V(1), 4), q.Delete("ns", "a"); }, {-1, 0}},
      {"delete then re-create",
       [](auto& q) { q.Upsert("ns", "a", V(1), 0), q.Delete("ns", "a"), q.Upsert("ns", "a", V(3), 0); },
       {3, 0}},
      {"two gatherers report", [](auto& q) { q.Upsert("ns", "a", V(1), 2), q.Upsert("ns", "a", V(2), 5); }, {2, 5}},
      {"delete of a name never seen", [](auto& q) { q.Delete("ns", "a"); }, {-1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorUpdateQueue<Obj> q;
    c.ops(q);
    auto all = q.PopAll();
    // Has to stop the test on failure, since the lines below index all[0].
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, (ObjectName{"ns", "a"}));
    // The flag and the null object must agree, whichever operation came last.
    EXPECT_EQ(all[0].tombstoned, all[0].obj == nullptr);
    EXPECT_EQ((Pending{all[0].obj ? all[0].obj->version : -1, all[0].gatherer_id}), c.want);
  }
}

TEST(ProcessorUpdateQueueTest, PopAllEmptiesAndLaterChangesGoToTheNextPop) {
  ProcessorUpdateQueue<Obj> q;
  EXPECT_TRUE(q.PopAll().empty());
  q.Upsert("ns", "a", V(1), 0);
  q.Upsert("other", "a", V(1), 0);  // another namespace is another object
  auto first = q.PopAll();
  q.Upsert("ns", "b", V(2), 0);
  EXPECT_EQ(first.size(), 2u);
  auto second = q.PopAll();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].name.name, "b");
  // Popped entries belong to the caller: neither the later Upsert nor the second pop changes them.
  EXPECT_EQ(first.size(), 2u);
  EXPECT_TRUE(q.PopAll().empty());
}

TEST(ProcessorUpdateQueueTest, RemoveFuncDropsOneGatherersUpdatesAndKeepsTombstones) {
  ProcessorUpdateQueue<Obj> q;
  q.Upsert("ns", "of-3", V(1), 3);
  q.Upsert("ns", "of-1", V(1), 1);
  q.Upsert("ns", "gone", V(1), 3);
  // Resets the entry's gatherer id from 3 to 0, so the predicate below no longer matches it and
  // the deletion survives.
  q.Delete("ns", "gone");
  q.RemoveFunc([](NamespacedValue<Obj> v) { return v.gatherer_id == 3; });
  auto all = q.PopAll();
  std::vector<std::string> names;
  for (const auto& v : all) names.push_back(v.name.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"gone", "of-1"}));
}

}  // namespace
}  // namespace quorv::discovery::kubernetes

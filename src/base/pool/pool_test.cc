/*
 * Exercises the pools through their public calls: reuse is shown by comparing pointers or buffer
 * addresses, allocation by counting allocator calls, and bookkeeping through a fake metrics scope
 * and a list of reported errors. Misuse that aborts runs in death tests. The last test drives four
 * kinds of pool through Contend, which detects an object held by two threads at once.
 */
#include "base/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes/pool.h"
#include "base/metrics/testing/fake_scope.h"
#include "base/pool/bytes.h"
#include "base/pool/object_pool.h"
#include "base/pool/sized.h"
#include "base/pool/typed_pool.h"
#include "base/testutil/eventually.h"

namespace quorv::pool {
namespace {

using metrics::testing::FakeScope;

// The id holds the allocation number or, in the sized pool tests, the capacity the allocator was
// asked for. The flag is used by Contend.
struct Obj {
  int id = 0;
  std::atomic<bool> in_use{false};
};
using ObjPtr = std::shared_ptr<Obj>;

// The counter is captured by reference, so it must outlive the pool and its refills. Ids start at
// 1.
Allocator<ObjPtr> Counting(std::atomic<int>& made) {
  return [&made] {
    auto o = std::make_shared<Obj>();
    o->id = ++made;
    return o;
  };
}

// Declare it before the pool under test: the error callback keeps a pointer to the fixture. Misuse
// is collected in access_errors instead of ending the process. That vector has no lock, so misuse
// should come from one thread at a time.
struct Fixture {
  std::shared_ptr<FakeScope> scope = std::make_shared<FakeScope>();
  std::vector<std::string> access_errors;
  std::atomic<int> made{0};

  ObjectPoolOptions Options(int size) {
    return NewObjectPoolOptions().SetSize(size).SetInstrumentOptions(scope).SetOnPoolAccessErrorFn(
        [this](const Error& err) { access_errors.push_back(err.Message()); });
  }
};

TEST(ObjectPoolOptions, DefaultsAndImmutableSetters) {
  ObjectPoolOptions o = NewObjectPoolOptions();
  EXPECT_EQ(o.Size(), -1);
  EXPECT_TRUE(o.Dynamic());
  EXPECT_FALSE(o.SkipFillOnInit());
  EXPECT_EQ(o.RefillLowWatermark(), 0);
  ObjectPoolOptions sized = o.SetSize(10);
  EXPECT_EQ(o.Size(), -1);
  EXPECT_EQ(sized.Size(), 10);
  EXPECT_FALSE(sized.Dynamic());
  // The copy still stores 10, but the dynamic flag wins and the size reads as -1.
  EXPECT_EQ(sized.SetDynamic(true).Size(), -1);
  EXPECT_TRUE(sized.SetDynamic(true).Dynamic());
}

TEST(ObjectPoolOptions, WatermarksAreCeilingsOfTheSize) {
  FixedObjectPool<int> a(NewObjectPoolOptions().SetSize(1000).SetRefillLowWatermark(0.25).SetRefillHighWatermark(0.75));
  EXPECT_EQ(a.RefillLowWatermark(), 250);
  EXPECT_EQ(a.RefillHighWatermark(), 750);
  // 10 * 0.33 is 3.3, which rounds up to 4.
  FixedObjectPool<int> b(NewObjectPoolOptions().SetSize(10).SetRefillLowWatermark(0.33));
  EXPECT_EQ(b.RefillLowWatermark(), 4);
}

TEST(NewObjectPool, WithoutOptionsIsDynamic) {
  std::atomic<int> made{0};
  auto p = NewObjectPool<ObjPtr>();
  EXPECT_NE(dynamic_cast<Pool<ObjPtr>*>(p.get()), nullptr);
  p->Init(Counting(made));
  ObjPtr a = p->Get();
  EXPECT_EQ(a->id, 1);
  p->Put(a);
  EXPECT_EQ(p->Get(), a);  // reused
  // Dynamic options take the same road even with a size.
  auto q = NewObjectPool<ObjPtr>(NewObjectPoolOptions().SetSize(8).SetDynamic(true));
  EXPECT_NE(dynamic_cast<Pool<ObjPtr>*>(q.get()), nullptr);
}

TEST(FixedObjectPool, FillOnInitAndSkipFill) {
  Fixture f;
  FixedObjectPool<ObjPtr> filled(f.Options(4));
  filled.Init(Counting(f.made));
  // With a bound of 4 split over the shards, a Put that meets a full shard moves on to the next,
  // so the four objects of the fill fit exactly.
  EXPECT_EQ(filled.Len(), 4u);
  EXPECT_EQ(f.made, 4);
  EXPECT_EQ(f.scope->GaugeValue("free"), 4);
  EXPECT_EQ(f.scope->GaugeValue("total"), 4);

  Fixture g;
  FixedObjectPool<ObjPtr> lazy(g.Options(4).SetSkipFillOnInit(true));
  lazy.Init(Counting(g.made));
  EXPECT_EQ(lazy.Len(), 0u);
  // Nothing is idle, so this Get allocates and counts under both get and get-on-empty.
  ObjPtr o = lazy.Get();
  ASSERT_TRUE(o);
  EXPECT_EQ(g.scope->CounterValue("get"), 1);
  EXPECT_EQ(g.scope->CounterValue("get-on-empty"), 1);
}

TEST(FixedObjectPool, SizeZeroAllocatesEveryGetAndDropsEveryPut) {
  Fixture f;
  // Get returns before it looks at the free list and Put returns just after counting, so the drop
  // is not booked as put-on-full.
  FixedObjectPool<ObjPtr> p(f.Options(0));
  p.Init(Counting(f.made));
  ObjPtr a = p.Get();
  p.Put(a);
  ObjPtr b = p.Get();
  // The test still holds a, so its address cannot have been reused and a different pointer proves
  // a new object.
  EXPECT_NE(a, b);
  EXPECT_EQ(f.scope->CounterValue("get"), 2);
  EXPECT_EQ(f.scope->CounterValue("get-on-empty"), 2);
  EXPECT_EQ(f.scope->CounterValue("put"), 1);
  EXPECT_EQ(f.scope->CounterValue("put-on-full"), 0);
}

TEST(FixedObjectPool, FullPoolDropsAndCounts) {
  Fixture f;
  FixedObjectPool<ObjPtr> p(f.Options(2));
  p.Init(Counting(f.made));
  // Init has already filled both places, so this third object finds no room.
  p.Put(std::make_shared<Obj>());
  EXPECT_EQ(f.scope->CounterValue("put"), 1);
  EXPECT_EQ(f.scope->CounterValue("put-on-full"), 1);
  EXPECT_EQ(p.Len(), 2u);
}

TEST(FixedObjectPool, MisuseGoesToTheCallback) {
  Fixture f;
  FixedObjectPool<ObjPtr> p(f.Options(2));
  // Put finds no free list and reports; the Get below finds no allocator and reports as well,
  // which gives two errors. Neither call may crash.
  p.Put(std::make_shared<Obj>());
  EXPECT_FALSE(p.Get());  // the placeholder allocator reports and returns nothing
  ASSERT_EQ(f.access_errors.size(), 2u);
  EXPECT_EQ(f.access_errors[0], "object pool accessed before it was initialized");
  EXPECT_EQ(f.access_errors[1], "object pool accessed before it was initialized");

  p.Init(Counting(f.made));
  // This Init loses the compare-exchange on the initialized flag and returns before it touches the
  // allocator or the free list.
  p.Init([] { return std::make_shared<Obj>(); });
  ASSERT_EQ(f.access_errors.size(), 3u);
  EXPECT_EQ(f.access_errors[2], "object pool already initialized");
  // The pool keeps its first allocator and contents.
  EXPECT_EQ(p.Len(), 2u);
  // Both objects come from the first Init's fill; the second allocator never ran.
  EXPECT_EQ(f.made, 2);
}

TEST(FixedObjectPool, RefillsInTheBackgroundAtTheLowWatermark) {
  Fixture f;
  // The watermarks become ceil(10 * 0.5) = 5 and ceil(10 * 1.0) = 10.
  FixedObjectPool<ObjPtr> p(f.Options(10).SetRefillLowWatermark(0.5).SetRefillHighWatermark(1.0));
  p.Init(Counting(f.made));
  std::vector<ObjPtr> held;
  // The first four calls leave 9, 8, 7 and 6 idle; the fifth leaves 5, and 5 <= 5 starts the
  // refill.
  for (int i = 0; i < 5; ++i) held.push_back(p.Get());  // 5 left: at the low watermark
  // Waiting for the length alone is not enough: the tenth object goes in before the refill adds to
  // background-put. Filling is cleared after that, so once it reads false the counter below is
  // final.
  EXPECT_TRUE(testutil::Eventually([&] { return !p.Filling() && p.Len() == 10; }));
  EXPECT_FALSE(p.Filling());
  EXPECT_EQ(p.Len(), 10u);
  EXPECT_EQ(f.scope->CounterValue("background-put"), 5);
}

using PoolDeathTest = ::testing::Test;

TEST(PoolDeathTest, TypedPoolMisuseEndsTheProcess) {
  // In this style the child process runs the test binary afresh instead of only forking, which
  // matters because earlier tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Pool<ObjPtr> p;
        p.Init([] { return std::make_shared<Obj>(); });
        p.Init([] { return std::make_shared<Obj>(); });
      },
      "object pool already initialized");
  // The free list is tried first; only when it has nothing idle is the initialized flag checked,
  // so an empty pool is needed here.
  EXPECT_DEATH(
      {
        Pool<ObjPtr> p;
        p.Get();
      },
      "object pool accessed before it was initialized");
  // A null pointer from the allocator is caught by Get's bool test, which is compiled in only for
  // types that convert to bool.
  EXPECT_DEATH(
      {
        Pool<ObjPtr> p;
        p.Init([] { return ObjPtr(); });
        p.Get();
      },
      "returned no object");
  // The default callback of a fixed pool ends the process too.
  EXPECT_DEATH(
      {
        FixedObjectPool<int> p(NewObjectPoolOptions().SetSize(1));
        p.Put(1);
      },
      "object pool accessed before it was initialized");
}

TEST(SizedPool, BucketChoice) {
  const int caps[] = {64, 16, 32};  // sorted on construction
  auto buckets = NewCapacityBuckets(caps);
  SizedPool<std::vector<uint8_t>> p(buckets);
  EXPECT_EQ(p.SizesAsc(), (std::vector<int>{16, 32, 64}));
  EXPECT_EQ(p.MaxCapacity(), 64);
  struct Case {
    bool get;
    int capacity;
    int bucket;  // capacity of the bucket, 0 for none
  };
  // Get rounds up to a bucket that can hold the request, so 33 goes to 64. Put rounds down to a
  // bucket the object can fully serve, so 40 goes to 32. Above 64 neither has a bucket, and 8 is
  // too small for Put to keep.
  const Case cases[] = {
      {true, 10, 16},  {true, 16, 16},  {true, 33, 64}, {true, 65, 0},
      {false, 40, 32}, {false, 64, 64}, {false, 8, 0},  {false, 100, 0},
  };
  for (const Case& c : cases) {
    // A negative index means no bucket, which the table writes as 0.
    int idx = c.get ? p.GetBucketIndex(c.capacity) : p.PutBucketIndex(c.capacity);
    EXPECT_EQ(idx < 0 ? 0 : p.SizesAsc()[idx], c.bucket) << (c.get ? "Get " : "Put ") << c.capacity;
  }

  std::vector<int> asked;
  p.Init([&asked](int capacity) {
    asked.push_back(capacity);
    std::vector<uint8_t> v;
    v.reserve(capacity);
    return v;
  });
  EXPECT_GE(p.Get(10).capacity(), 16u);
  EXPECT_GE(p.Get(33).capacity(), 64u);
  EXPECT_GE(p.Get(65).capacity(), 65u);
  // The allocator is asked for the bucket's capacity, not the caller's: 10 becomes 16 and 33
  // becomes 64. With no bucket for 65, the request passes through unchanged.
  EXPECT_EQ(asked, (std::vector<int>{16, 64, 65}));

  // An object put back under capacity 40 serves the 32 bucket.
  std::vector<uint8_t> forty;
  forty.reserve(40);
  // Moving a vector keeps its buffer, so the same address coming out later proves reuse.
  const uint8_t* data = forty.data();
  p.Put(std::move(forty), 40);
  // 20 rounds up to the 32 bucket, where the buffer of 40 is the only idle object.
  EXPECT_EQ(p.Get(20).data(), data);
}

TEST(SizedPool, NoBucketsAlwaysAllocatesAndDrops) {
  int made = 0;
  auto p = NewSizedPoolWithAllocator<ObjPtr>({}, [&made](int capacity) {
    ++made;
    auto o = std::make_shared<Obj>();
    o->id = capacity;
    return o;
  });
  EXPECT_EQ(p->MaxCapacity(), 0);
  ObjPtr o = p->Get(5);
  EXPECT_EQ(o->id, 5);
  p->Put(o, 5);
  // o is still held, so a different pointer means Put dropped it and the allocator ran again.
  EXPECT_NE(p->Get(5), o);
  EXPECT_EQ(made, 2);
}

TEST(SizedBytes, PutEmptiesAndKeepsCapacity) {
  auto p = NewSizedBytesPool(DefaultStoreBytesBuckets());
  Bytes b = p->Get(100);
  EXPECT_EQ(b.B.size(), 0u);
  EXPECT_EQ(b.B.capacity(), 128u);
  b.B.assign(100, 7);
  // 100 bytes fit in the capacity of 128, so the assign above did not reallocate and this address
  // stays valid for the comparison.
  const uint8_t* data = b.B.data();
  p->Put(std::move(b));
  Bytes again = p->Get(128);
  EXPECT_EQ(again.B.data(), data);
  EXPECT_EQ(again.B.size(), 0u);
  EXPECT_EQ(again.B.capacity(), 128u);
}

TEST(DefaultBuckets, Tables) {
  // These values pin the tables, so a change to their length or end entries must be made here too.
  EXPECT_EQ(DefaultBytesBuckets().size(), 30u);
  EXPECT_EQ(DefaultBytesBuckets().front().Capacity, 8);
  EXPECT_EQ(DefaultBytesBuckets().back().Capacity, 262144);
  EXPECT_EQ(DefaultStoreBytesBuckets().size(), 9u);
  EXPECT_EQ(DefaultStoreBytesBuckets().back().Capacity, 4096);
}

TEST(BytesBuffer, ResetRule) {
  bytes::Buffer unlimited = bytes::NewBuffer(1024, bytes::UnlimitedMaxSize);
  unlimited.Buf.resize(4096);
  unlimited.Reset();
  EXPECT_EQ(unlimited.Buf.size(), 0u);
  EXPECT_GE(unlimited.Buf.capacity(), 4096u);

  bytes::Buffer bounded = bytes::NewBuffer(1024, 1024);
  bounded.Buf.reserve(4096);
  // The capacity of 4096 is above the limit of 1024, so Reset must give the large buffer up and
  // leave one of 1024.
  bounded.Reset();
  EXPECT_EQ(bounded.Buf.capacity(), 1024u);

  auto p = bytes::NewPool(1024, 1024);
  bytes::Buffer b = p->Get();
  EXPECT_EQ(b.Buf.capacity(), 1024u);
  b.Buf.resize(4096);
  p->Put(std::move(b));
  // The checks hold whether this is the trimmed buffer or a new one; what matters is that the 4096
  // bytes do not come back.
  bytes::Buffer c = p->Get();
  EXPECT_EQ(c.Buf.size(), 0u);
  EXPECT_EQ(c.Buf.capacity(), 1024u);
}

TEST(FreeList, KeepsABoundedNumberOfIdleObjects) {
  FreeList<ObjPtr> l([] { return std::make_shared<Obj>(); }, 4);
  for (int i = 0; i < 100; ++i) l.Put(std::make_shared<Obj>());
  EXPECT_EQ(l.IdleCount(), 4u);
  // 10 is not a power of two, so the split is uneven: with eight shards, two keep 2 objects and
  // six keep 1, together 10.
  FreeList<ObjPtr> odd([] { return std::make_shared<Obj>(); }, 10);
  for (int i = 0; i < 100; ++i) odd.Put(std::make_shared<Obj>());
  EXPECT_EQ(odd.IdleCount(), 10u);
}

// Threads take and return objects in a loop; an object must never be held by two of them at once.
template <class GetFn, class PutFn>
void Contend(GetFn get, PutFn put) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<int> double_use{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ObjPtr o = get();
        if (!o) continue;
        // exchange returns the old value, so true means another thread has the object now.
        if (o->in_use.exchange(true)) ++double_use;
        // Giving up the processor while the flag is set widens the window in which a second holder
        // would show.
        if (i % 3 == 0) std::this_thread::yield();
        // Must come before put: once pooled, the object may reach another thread, which would see
        // the old flag and count a false double use.
        o->in_use.store(false);
        put(std::move(o));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(double_use.load(), 0);
}

TEST(PoolConcurrency, EveryPoolUnderContention) {
  auto alloc = [] { return std::make_shared<Obj>(); };
  {
    Pool<ObjPtr> p;
    p.Init(alloc);
    Contend([&] { return p.Get(); }, [&](ObjPtr o) { p.Put(std::move(o)); });
  }
  {
    TypedPool<ObjPtr> p(alloc, 16);
    Contend([&] { return p.Get(); }, [&](ObjPtr o) { p.Put(std::move(o)); });
  }
  {
    Fixture f;
    // The watermarks are 4 and 12, so background refills can run against the eight workers.
    FixedObjectPool<ObjPtr> p(f.Options(16).SetRefillLowWatermark(0.25).SetRefillHighWatermark(0.75));
    p.Init(alloc);
    Contend([&] { return p.Get(); }, [&](ObjPtr o) { p.Put(std::move(o)); });
    // A detached refill may still be running after the workers have joined.
    EXPECT_TRUE(testutil::Eventually([&] { return !p.Filling(); }));
    // Each of the 160000 rounds makes one Get and one Put. Dropped objects still count as puts,
    // while refills go to a separate counter, so both totals are exact.
    EXPECT_EQ(f.scope->CounterValue("get"), 8 * 20000);
    EXPECT_EQ(f.scope->CounterValue("put"), 8 * 20000);
  }
  {
    const int caps[] = {16, 64};
    auto buckets = NewCapacityBuckets(caps);
    auto p = NewSizedPoolWithAllocator<ObjPtr>(buckets, [](int c) {
      // The id remembers the bucket's capacity: Get(20) is served from the 64 bucket, so the
      // object returns under 64.
      auto o = std::make_shared<Obj>();
      o->id = c;
      return o;
    });
    Contend([&] { return p->Get(20); },
            [&](ObjPtr o) {
              // Read before the move, which leaves o null.
              int c = o->id;
              p->Put(std::move(o), c);
            });
  }
}

}  // namespace
}  // namespace quorv::pool

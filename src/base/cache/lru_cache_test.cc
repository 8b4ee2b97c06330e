/*
 * Drives the cache through its public calls on a clock that moves only when a test advances it, so
 * expiry can be checked at its exact instant. Fixture ties a cache to that clock and to a fake
 * metric scope: the counters tell hits from misses, and the loaders' call counts tell a fresh load
 * from a stored result. Tests that need a load in flight start it on its own thread, wait for the
 * loader to signal that it runs, and release it later. Where other callers must be waiting by
 * then, LRUTestPeer reads their number from the cache's internals.
 */
#include "base/cache/lru_cache.h"

#include <absl/synchronization/notification.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/cache/testing/fake_clock.h"
#include "base/metrics/testing/fake_scope.h"
#include "base/testutil/eventually.h"

namespace quorv::cache {

class LRUTestPeer {
 public:
  // Callers waiting for the load of key in flight.
  template <class V>
  static int Waiters(LRU<V>& c, std::string_view key) {
    // A shared_ptr of its own keeps the signal alive once the lock is gone, even if the load ends
    // and the entry drops it meanwhile.
    std::shared_ptr<LoadSignal> signal;
    {
      // The lock covers only the lookup and the pointer copy; Waiters() is asked after it is
      // released. An absent key or an entry that is not loading counts as 0 waiters.
      absl::MutexLock l(&c.mu_);
      if (auto* e = c.Find(key)) signal = e->loading;
    }
    return signal ? signal->Waiters() : 0;
  }
};

namespace {

using namespace std::chrono_literals;
using metrics::testing::FakeScope;
using testing::FakeClock;
using testutil::Eventually;

// Waits until n callers wait for the load of key in flight.
template <class V>
void AwaitWaiters(LRU<V>& c, std::string_view key, int n) {
  // A timeout is recorded as a failure but does not stop the test, so the caller still goes on to
  // release its loader and join its threads.
  EXPECT_TRUE(Eventually([&] { return LRUTestPeer::Waiters(c, key) == n; })) << n << " waiters for " << key;
}

constexpr char kHits[] = "lru-cache.accesses{status=hit}";
constexpr char kMisses[] = "lru-cache.accesses{status=miss}";

// A loader that counts its calls and gives "v:" + key.
struct CountingLoader {
  // Atomic because a cache may call the loader from whichever thread missed.
  std::atomic<int> calls{0};
  LoaderFunc<std::string> Fn() {
    // Captures this, so the CountingLoader must outlive every call of the function.
    return [this](std::stop_token, std::string_view key) -> Result<std::string> {
      calls.fetch_add(1);
      return "v:" + std::string(key);
    };
  }
};

// The cache is declared last and so destroyed first, while the clock its time function points into
// still exists. That function captures the clock's address, so a Fixture has to stay where it was
// built.
struct Fixture {
  explicit Fixture(LRUOptions opts = {}) {
    // The fixture's scope and clock replace whatever the test put in these two options.
    opts.metrics = scope;
    opts.now = clock.Fn();
    cache = NewLRU<std::string>(std::move(opts));
  }
  std::shared_ptr<FakeScope> scope = std::make_shared<FakeScope>();
  FakeClock clock;
  CountingLoader loader;
  std::unique_ptr<LRU<std::string>> cache;
};

TEST(LRUTest, Defaults) {
  auto c = NewLRU<int>();
  EXPECT_EQ(c->ttl(), 30min);
  EXPECT_EQ(c->max_entries(), 10000);
  EXPECT_EQ(c->initial_size(), 1000);
  EXPECT_EQ(c->max_concurrency(), 0);
  // With initial_size 0 and a limit of 500 the initial size comes out as 500, not the 1000 seen
  // above under a limit of 10000.
  auto small = NewLRU<int>(LRUOptions{.initial_size = 0, .max_entries = 500});
  EXPECT_EQ(small->initial_size(), 500);
  // A negative limit or concurrency falls back to the default, but a negative ttl is kept: it
  // makes entries expire at once, as PutTimeToLive shows.
  auto negative = NewLRU<int>(LRUOptions{.ttl = -1s, .max_entries = -3, .max_concurrency = -1});
  EXPECT_EQ(negative->ttl(), -1s);
  EXPECT_EQ(negative->max_entries(), 10000);
  EXPECT_EQ(negative->max_concurrency(), 0);
}

TEST(LRUTest, HitsMissesAndMetrics) {
  Fixture f;
  EXPECT_EQ(*f.cache->Get("a", f.loader.Fn()), "v:a");
  EXPECT_EQ(*f.cache->Get("a", f.loader.Fn()), "v:a");
  EXPECT_EQ(f.loader.calls, 1);
  EXPECT_EQ(f.scope->CounterValue(kHits), 1);
  EXPECT_EQ(f.scope->CounterValue(kMisses), 1);
  EXPECT_EQ(f.scope->GaugeValue("lru-cache.entries"), 1);

  // Without a loader a miss becomes the not-found error, and it still counts as a miss: the second
  // one after the first Get of "a".
  auto missing = f.cache->Get("b", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "not found");
  EXPECT_EQ(errors::StatusCode(missing.error()), 5);
  EXPECT_TRUE(errors::Is(missing.error(), ErrEntryNotFound()));
  EXPECT_EQ(f.scope->CounterValue(kMisses), 2);
}

TEST(LRUTest, ExpiryIsStrict) {
  Fixture f(LRUOptions{.ttl = 10s});
  ASSERT_TRUE(f.cache->Get("a", f.loader.Fn()));
  f.clock.Advance(10s - 1ns);
  EXPECT_TRUE(f.cache->TryGet("a").has_value());
  f.clock.Advance(1ns);  // expires_at == now: a miss
  EXPECT_FALSE(f.cache->TryGet("a").has_value());
  EXPECT_EQ(*f.cache->Get("a", f.loader.Fn()), "v:a");
  EXPECT_EQ(f.loader.calls, 2);
}

TEST(LRUTest, TryGet) {
  Fixture f;
  EXPECT_FALSE(f.cache->TryGet("absent"));
  EXPECT_EQ(f.scope->CounterValue(kMisses), 1);

  f.cache->Put("p", "x");
  EXPECT_EQ(f.cache->TryGet("p"), "x");
  EXPECT_EQ(f.scope->CounterValue(kHits), 1);

  // The load of "e" itself is a miss, so the hit counter stays at 1 until the TryGet below finds
  // the remembered error and raises it to 2.
  Error boom = errors::Plain("boom");
  auto r = f.cache->GetWithTTL({}, "e", [&](std::stop_token, std::string_view) {
    return LoadResult<std::string>{.err = CachedError::Wrap(boom)};
  });
  EXPECT_FALSE(r);
  EXPECT_FALSE(f.cache->TryGet("e")) << "a remembered error reads as absent";
  EXPECT_EQ(f.scope->CounterValue(kHits), 2) << "but counts as a hit";
}

TEST(LRUTest, PutTimeToLive) {
  Fixture f(LRUOptions{.ttl = 1min});
  // A ttl of zero or less given for one entry means the cache's own ttl, so both of these live for
  // 1min; only "own" gets a lifetime of its own.
  f.cache->PutWithTTL("default", "a", 0s);
  f.cache->PutWithTTL("negative", "b", -5s);
  f.cache->PutWithTTL("own", "c", 2min);
  f.clock.Advance(1min - 1ns);
  EXPECT_TRUE(f.cache->TryGet("default"));
  EXPECT_TRUE(f.cache->TryGet("negative"));
  f.clock.Advance(1ns);
  EXPECT_FALSE(f.cache->TryGet("default"));
  EXPECT_FALSE(f.cache->TryGet("negative"));
  EXPECT_EQ(f.cache->TryGet("own"), "c");

  // A negative ttl of the whole cache is not replaced by a default: the entry is stored already
  // expired and reads as absent without any clock step.
  Fixture expired_at_once(LRUOptions{.ttl = -1s});
  expired_at_once.cache->Put("k", "v");
  EXPECT_FALSE(expired_at_once.cache->TryGet("k"));
}

TEST(LRUTest, LoaderExpiry) {
  Fixture f(LRUOptions{.ttl = 1h});
  int calls = 0;
  // The caller that ran the load gets its value even though it expired 1s ago; the next Get finds
  // nothing live and loads again.
  auto in_past = [&](std::stop_token, std::string_view) {
    ++calls;
    return LoadResult<std::string>{.value = "old", .expires_at = f.clock.Now() - 1s};
  };
  EXPECT_EQ(*f.cache->GetWithTTL({}, "k", in_past), "old");
  EXPECT_EQ(*f.cache->GetWithTTL({}, "k", in_past), "old");
  EXPECT_EQ(calls, 2) << "a past expiry is stored as expired";

  // An expiry set by the loader wins over the cache's ttl of 1h: the entry is still there after 4s
  // and gone at exactly 5s.
  auto soon = [&](std::stop_token, std::string_view) {
    ++calls;
    return LoadResult<std::string>{.value = "soon", .expires_at = f.clock.Now() + 5s};
  };
  EXPECT_EQ(*f.cache->GetWithTTL({}, "s", soon), "soon");
  f.clock.Advance(4s);
  EXPECT_TRUE(f.cache->TryGet("s"));
  f.clock.Advance(1s);
  EXPECT_FALSE(f.cache->TryGet("s"));
}

TEST(LRUTest, WhichLoadErrorsAreRemembered) {
  const Error inner = errors::Plain("backend down");
  struct Case {
    std::string name;
    bool cache_errors;
    Error returned;
    bool remembered;
  };
  // The last three rows show that a marker in the error beats cache_errors_by_default in both
  // directions, and that UncachedError is found below other wrapping too.
  const Case cases[] = {
      {"plain, not cached by default", false, inner, false},
      {"plain, cached by default", true, inner, true},
      {"CachedError, not cached by default", false, CachedError::Wrap(inner), true},
      {"UncachedError, cached by default", true, UncachedError::Wrap(inner), false},
      {"UncachedError deep in the chain", true, errors::WithMessage(UncachedError::Wrap(inner), "ctx"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(LRUOptions{.ttl = 1min, .cache_errors_by_default = c.cache_errors});
    int calls = 0;
    LoaderFunc<std::string> failing = [&](std::stop_token, std::string_view) -> Result<std::string> {
      ++calls;
      return Fail(c.returned);
    };
    auto first = f.cache->Get("k", failing);
    ASSERT_FALSE(first);
    // A forgotten UncachedError gives its inner error, wherever the marker sat in the chain.
    EXPECT_EQ(first.error().Message(), errors::As<UncachedError>(c.returned) ? inner.Message() : c.returned.Message());
    auto second = f.cache->Get("k", failing);
    ASSERT_FALSE(second);
    // A remembered error answers the second Get without the loader, so calls stays at 1; a
    // forgotten one runs it again.
    EXPECT_EQ(calls, c.remembered ? 1 : 2);
    EXPECT_TRUE(errors::Is(second.error(), inner));
    if (c.remembered) {
      // The step equals the ttl, so the entry has just expired and the third Get raises calls from
      // 1 to 2.
      f.clock.Advance(1min);  // a remembered error expires like a value
      (void)f.cache->Get("k", failing);
      EXPECT_EQ(calls, 2);
    }
  }
}

TEST(LRUTest, UncachedErrorIsReturnedUnwrapped) {
  Fixture f;
  const Error inner = errors::Plain("inner");
  auto r = f.cache->GetWithTTL({}, "k", [&](std::stop_token, std::string_view) {
    return LoadResult<std::string>{.err = UncachedError::Wrap(inner)};
  });
  ASSERT_FALSE(r);
  // Compares for equality because errors::Is looks through wrapping and would also accept an error
  // that still carried the marker.
  EXPECT_EQ(r.error(), inner);
}

TEST(LRUTest, EvictsLeastRecentlyAccessed) {
  Fixture f(LRUOptions{.max_entries = 2});
  ASSERT_TRUE(f.cache->Get("a", f.loader.Fn()));
  ASSERT_TRUE(f.cache->Get("b", f.loader.Fn()));
  ASSERT_TRUE(f.cache->Get("a", f.loader.Fn()));  // a is now the most recently accessed
  // Access order is now b, a. The cache is at its limit of 2, so room for "c" costs "b", although
  // "a" was loaded earlier.
  ASSERT_TRUE(f.cache->Get("c", f.loader.Fn()));
  EXPECT_TRUE(f.cache->TryGet("a"));
  EXPECT_TRUE(f.cache->TryGet("c"));
  EXPECT_FALSE(f.cache->TryGet("b"));
  EXPECT_EQ(f.scope->GaugeValue("lru-cache.entries"), 2);
}

// The cache keeps entries in two orders, by load and by access. When room is needed it first drops
// expired entries starting at the oldest load, and only then evicts by access. Here "short" is the
// oldest load and has expired, so "long" survives although it was accessed less recently.
TEST(LRUTest, PrunesExpiredFromTheOldestLoadFirst) {
  Fixture f(LRUOptions{.ttl = 1h, .max_entries = 2});
  f.cache->PutWithTTL("short", "s", 1s);
  f.cache->Put("long", "l");
  // Without this access "short" would be the least recently accessed as well, and evicting by
  // access alone would give the same result.
  ASSERT_TRUE(f.cache->TryGet("short"));  // the expired one is the most recently accessed
  f.clock.Advance(1s);
  f.cache->Put("new", "n");
  EXPECT_FALSE(f.cache->TryGet("short"));
  EXPECT_EQ(f.cache->TryGet("long"), "l");
  EXPECT_EQ(f.cache->TryGet("new"), "n");
}

// The same two entries as in the test before, loaded the other way round. Load order is not expiry
// order, so an expired entry behind a live one is not seen by the expiry pass.
TEST(LRUTest, ExpiryPassStopsAtTheFirstUnexpiredEntry) {
  Fixture f(LRUOptions{.ttl = 1h, .max_entries = 2});
  f.cache->Put("long", "l");              // oldest load, never expires here
  f.cache->PutWithTTL("short", "s", 1s);  // loaded later, expires first
  f.clock.Advance(1s);
  f.cache->Put("new", "n");
  // The pass stopped at "long", so the recency pass evicted it although "short" had expired.
  EXPECT_FALSE(f.cache->TryGet("long"));
  EXPECT_EQ(f.cache->TryGet("new"), "n");
}

TEST(LRUTest, ReloadedEntryIsMostRecentInBothOrders) {
  Fixture f(LRUOptions{.ttl = 1h, .max_entries = 2});
  f.cache->PutWithTTL("a", "1", 1s);
  ASSERT_TRUE(f.cache->Get("b", f.loader.Fn()));
  f.clock.Advance(1s);
  ASSERT_EQ(*f.cache->Get("a", f.loader.Fn()), "v:a");  // reloaded
  // The reload put "a" behind "b" in both orders. "b" is the oldest load and still live, so
  // nothing is pruned, and as the least recently accessed it is evicted.
  ASSERT_TRUE(f.cache->Get("c", f.loader.Fn()));
  EXPECT_TRUE(f.cache->TryGet("a"));
  EXPECT_FALSE(f.cache->TryGet("b"));
  f.clock.Advance(1h);
  f.cache->Put("d", "4");  // both left expire now; "a" is pruned in its turn
  EXPECT_FALSE(f.cache->TryGet("a"));
  EXPECT_EQ(f.cache->TryGet("d"), "4");
}

// A loader that blocks until released, to hold a load in flight.
struct BlockingLoader {
  absl::Notification started;
  absl::Notification release;
  std::atomic<int> calls{0};
  // Read on the loading thread without a lock, so a test that changes it must do so before it
  // starts that thread.
  Result<std::string> result = std::string("loaded");
  LoaderFunc<std::string> Fn() {
    return [this](std::stop_token, std::string_view) -> Result<std::string> {
      if (calls.fetch_add(1) == 0) {
        started.Notify();
        release.WaitForNotification();
      }
      return result;
    };
  }
};

TEST(LRUTest, CacheFullWhenEveryEntryIsLoading) {
  Fixture f(LRUOptions{.max_entries = 1});
  BlockingLoader slow;
  std::thread t([&] { EXPECT_EQ(*f.cache->Get("a", slow.Fn()), "loaded"); });
  // Before the loader has started, "a" may not hold the single slot yet, and "b" could take it.
  slow.started.WaitForNotification();
  // An entry being loaded cannot be evicted, so with a limit of 1 there is no room for "b": Get
  // fails at once without running the loader.
  auto r = f.cache->Get("b", f.loader.Fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "try again later");
  EXPECT_EQ(errors::StatusCode(r.error()), 8);
  EXPECT_EQ(f.loader.calls, 0);
  f.cache->Put("c", "dropped");  // no room, nothing evictable: stored nothing
  slow.release.Notify();
  t.join();
  EXPECT_FALSE(f.cache->TryGet("c"));
  EXPECT_EQ(f.cache->TryGet("a"), "loaded");
}

TEST(LRUTest, ConcurrentGetsOfOneKeyLoadOnce) {
  constexpr int kThreads = 8;
  Fixture f;
  std::atomic<int> loads{0};
  LoaderFunc<std::string> loader = [&](std::stop_token, std::string_view key) -> Result<std::string> {
    loads.fetch_add(1);
    // Hold the load until every other caller waits on it.
    AwaitWaiters(*f.cache, key, kThreads - 1);
    return "v:" + std::string(key);
  };
  std::vector<std::thread> ts;
  // Sized up front so that each thread writes its own element and no lock is needed.
  std::vector<std::string> got(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] { got[i] = f.cache->Get("k", loader).value(); });
  }
  for (auto& t : ts) t.join();
  // One caller loads and counts as the miss; the 7 that waited for its result count as hits.
  EXPECT_EQ(loads, 1);
  for (const auto& g : got) EXPECT_EQ(g, "v:k");
  EXPECT_EQ(f.scope->CounterValue(kMisses), 1);
  EXPECT_EQ(f.scope->CounterValue(kHits), kThreads - 1);
}

// A plain error is not remembered by default. The waiter therefore does not receive "flaky" but
// takes over the load with its own loader, which is why that loader runs once.
TEST(LRUTest, WaitersRetryAfterAForgottenFailure) {
  Fixture f;
  BlockingLoader first;
  first.result = Fail(errors::Plain("flaky"));
  std::thread loader_thread([&] {
    auto r = f.cache->Get("k", first.Fn());
    // ASSERT returns from the lambda only, so the thread still ends and can be joined.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "flaky");
  });
  first.started.WaitForNotification();
  std::thread waiter([&] {
    EXPECT_EQ(*f.cache->Get("k", f.loader.Fn()), "v:k");  // becomes the next loader
  });
  AwaitWaiters(*f.cache, "k", 1);  // the waiter has reached the load in flight before it fails
  first.release.Notify();
  loader_thread.join();
  waiter.join();
  EXPECT_EQ(f.loader.calls, 1);
}

TEST(LRUTest, PutOverALoadInFlightWakesWaiters) {
  Fixture f;
  BlockingLoader slow;
  std::thread loader_thread([&] { EXPECT_EQ(*f.cache->Get("k", slow.Fn()), "loaded"); });
  slow.started.WaitForNotification();
  std::thread waiter([&] { EXPECT_EQ(*f.cache->Get("k", f.loader.Fn()), "put"); });
  AwaitWaiters(*f.cache, "k", 1);
  f.cache->Put("k", "put");
  // Joined before the load is released: only the Put can have woken the waiter, and if it had not,
  // the test would hang here.
  waiter.join();
  slow.release.Notify();
  loader_thread.join();
  EXPECT_EQ(f.cache->TryGet("k"), "loaded") << "the load completing later overwrites the put";
  EXPECT_EQ(f.loader.calls, 0);
}

TEST(LRUTest, CancelledWaiterLeavesTheLoadRunning) {
  Fixture f;
  BlockingLoader slow;
  std::thread loader_thread([&] { EXPECT_EQ(*f.cache->Get("k", slow.Fn()), "loaded"); });
  slow.started.WaitForNotification();
  std::stop_source stop;
  std::thread waiter([&] {
    auto r = f.cache->Get(stop.get_token(), "k", f.loader.Fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrContextCanceled());
  });
  AwaitWaiters(*f.cache, "k", 1);
  // The load is still blocked when the waiter is joined, so the stop request alone ends its wait.
  // The load goes on and its value is stored for later callers.
  stop.request_stop();
  waiter.join();
  slow.release.Notify();
  loader_thread.join();
  EXPECT_EQ(f.cache->TryGet("k"), "loaded");

  // A token that is already stopped does not block either.
  BlockingLoader again;
  // Longer than the default ttl of 30min, so "k" has to be loaded again.
  f.clock.Advance(1h);
  std::thread reload([&] { (void)f.cache->Get("k", again.Fn()); });
  again.started.WaitForNotification();
  std::stop_source done;
  done.request_stop();
  // Runs on the test's own thread before the release, so a Get that ignored the stopped token
  // would block for good.
  EXPECT_EQ(f.cache->Get(done.get_token(), "k", f.loader.Fn()).error(), ErrContextCanceled());
  again.release.Notify();
  reload.join();
}

TEST(LRUTest, CancelledWhileWaitingForALoadToken) {
  Fixture f(LRUOptions{.max_concurrency = 1});
  BlockingLoader slow;
  // Takes the only load token and keeps it until the release, so any other key has to queue before
  // its loader may run.
  std::thread holder([&] { (void)f.cache->Get("a", slow.Fn()); });
  slow.started.WaitForNotification();

  std::stop_source stop;
  std::thread queued([&] {
    auto r = f.cache->Get(stop.get_token(), "b", f.loader.Fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrContextCanceled());
  });
  // Gives the thread time to reach the queue. AwaitWaiters cannot tell when it has, since it
  // counts callers waiting for someone else's load, and here the queued caller is the one loading
  // "b".
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  queued.join();
  EXPECT_EQ(f.loader.calls, 0);

  slow.release.Notify();
  holder.join();
  // The cancelled load was forgotten, so the key loads normally now.
  EXPECT_EQ(*f.cache->Get("b", f.loader.Fn()), "v:b");
  EXPECT_EQ(f.loader.calls, 1);
}

// Many threads over a small key space with eviction: every value is right, no key ever has two loads at
// once, and no more than max_concurrency loads run at a time.
TEST(LRUTest, ContentionKeepsOneLoadPerKey) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 48;
  constexpr int kMaxConcurrency = 3;
  // 48 keys compete for 16 entries, which forces evictions. Each of the 8 threads loads at most
  // one key at a time, so at least half the entries are not loading and no Get fails for lack of
  // room.
  Fixture f(LRUOptions{.ttl = 5ms, .max_entries = 16, .max_concurrency = kMaxConcurrency});
  std::vector<std::atomic<int>> in_flight(kKeys);
  std::atomic<int> running{0};
  std::atomic<int> violations{0};
  std::atomic<int> loads{0};
  LoaderFunc<std::string> loader = [&](std::stop_token, std::string_view key) -> Result<std::string> {
    int k = std::stoi(std::string(key));
    // fetch_add gives the count before the call: anything but 0 means this key was already being
    // loaded, and 3 or more on the next line means this is at least the fourth load at once.
    if (in_flight[k].fetch_add(1) != 0) violations.fetch_add(1);
    if (running.fetch_add(1) >= kMaxConcurrency) violations.fetch_add(1);
    loads.fetch_add(1);
    // Gives other threads a chance to run while this load is counted, so that an overlap would
    // show.
    std::this_thread::yield();
    running.fetch_sub(1);
    in_flight[k].fetch_sub(1);
    // Keys 0, 7, 14 and so on up to 42 fail each time. Their errors are not remembered, so their
    // waiters keep having to take over the load.
    if (k % 7 == 0) return Fail(errors::Plain("odd key"));
    return "v" + std::string(key);
  };
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Seeded with the thread's number: each thread asks for the same keys on every run, and only
      // the interleaving differs.
      std::mt19937 rng(t);
      for (int i = 0; i < 3000; ++i) {
        int k = static_cast<int>(rng() % kKeys);
        std::string key = std::to_string(k);
        // Happens 6 times per thread, at i = 0, 500 up to 2500. Each step equals the ttl, so
        // whatever was loaded before it expires.
        if (i % 500 == 0) f.clock.Advance(5ms);  // expire entries now and then
        auto r = f.cache->Get(key, loader);
        if (k % 7 == 0 ? r.has_value() : (!r || *r != "v" + key)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(wrong, 0);
  // More loads than keys proves that some keys were loaded more than once, through failure, expiry
  // or eviction.
  EXPECT_GT(loads, kKeys);
  EXPECT_LE(f.scope->GaugeValue("lru-cache.entries"), 16);
  EXPECT_EQ(f.scope->CounterValue(kHits) + f.scope->CounterValue(kMisses), kThreads * 3000)
      << "every lookup ends in exactly one hit or miss, however many times it waited";
}

}  // namespace
}  // namespace quorv::cache

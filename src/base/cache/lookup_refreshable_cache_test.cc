/*
 * Exercises a lookup cache that fills itself through a caller-supplied refresh function, both on a
 * missed key and on a periodic tick. Expiry follows a fake clock that tests advance by hand, while
 * the ticks come from the refresher in real time, so tests advance the clock and then wait for a
 * sweep. Most tests go through one fixture, whose callbacks count refreshes, collect log entries
 * and hand the decision to a per-test function. Those callbacks can run on the refresher's thread
 * or on a looking-up thread, so what they record is atomic or guarded by a mutex.
 */
#include "base/cache/lookup_refreshable_cache.h"

#include <absl/synchronization/notification.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/cache/testing/fake_clock.h"
#include "base/testutil/eventually.h"

namespace quorv::cache {
namespace {

using namespace std::chrono_literals;
using maps::BytesKey;
using testing::FakeClock;
using Cache = LookupRefreshableCache<BytesKey, std::string>;

struct LogEntry {
  LogLevel level;
  std::string message;
  Error err;
};

// Records log entries and refresh calls; the test decides what each refresh does.
struct Fixture {
  Fixture() = default;

  LookupRefreshableCacheOptions<BytesKey, std::string> Options() {
    return {
        .refresh_interval = 1ms,
        .key_found_ttl = 60s,
        .key_not_found_ttl = 10s,
        .refresh_fn = [this](LookupRefreshType type, const BytesKey& key,
                             RefreshReadsRunner<BytesKey, std::string> reads,
                             RefreshModificationsRunner<BytesKey, std::string> modify) -> Error {
          (type == LookupRefreshTypePeriodic ? periodic_calls : miss_calls).fetch_add(1);
          if (type == LookupRefreshTypeKeyMiss) {
            absl::MutexLock l(&mu);
            missed_keys.emplace_back(key.view());
          }
          // An unset on_refresh counts as a refresh that succeeds and sets nothing. The mutex is
          // already released here, so a test may block inside on_refresh without holding up the
          // logger or Logs().
          return on_refresh ? on_refresh(type, key.view(), reads, modify) : Error();
        },
        .logger =
            [this](LogLevel level, std::string_view msg, const Error& err) {
              absl::MutexLock l(&mu);
              logs.push_back({level, std::string(msg), err});
            },
        .now = clock.Fn(),
    };
  }

  std::unique_ptr<Cache> Make() { return NewLookupRefreshableBytesKeyedCache(Options()).value(); }

  // Waits until a periodic refresh that began after this call has completed with its sweep.
  void WaitForSweep() {
    // The counter goes up when a refresh begins, so one more is not enough. If it reads 5, refresh
    // 5 may still be running with an older clock; refresh 6 surely begins after this call, and the
    // start of 7 shows that 6 has ended.
    int target = periodic_calls.load() + 2;
    EXPECT_TRUE(testutil::Eventually([&] { return periodic_calls.load() >= target; })) << "no periodic refresh";
  }

  // Returns a copy taken under the lock, so the refresher can keep appending while a test inspects
  // the result.
  std::vector<LogEntry> Logs() {
    absl::MutexLock l(&mu);
    return logs;
  }

  // Sets all entries within a single modify call and passes on that call's error.
  static Error SetAll(RefreshModificationsRunner<BytesKey, std::string> modify,
                      std::map<std::string, std::string> entries) {
    return modify([&](const RefreshModificationsWithLockFunctions<BytesKey, std::string>& fns) {
      for (const auto& [k, v] : entries) fns.Set(k, v);
      return Error();
    });
  }

  FakeClock clock;
  std::atomic<int> periodic_calls{0};
  std::atomic<int> miss_calls{0};
  // Read without a lock by every refresh, so assign it before the first lookup or StartRefreshing.
  std::function<Error(LookupRefreshType, std::string_view, RefreshReadsRunner<BytesKey, std::string>,
                      RefreshModificationsRunner<BytesKey, std::string>)>
      on_refresh;
  // Guards missed_keys and logs. Tests read missed_keys directly only when no other thread can be
  // adding to it.
  absl::Mutex mu;
  std::vector<std::string> missed_keys;
  std::vector<LogEntry> logs;
};

// Sorts the keys so that tests can compare them with a fixed list whatever the iteration order.
// Negative entries do not show up here.
std::vector<std::string> FoundKeys(const Cache& c) {
  std::vector<std::string> keys;
  c.ForEach([&](const BytesKey& k, const std::string&, auto) {
    keys.emplace_back(k.view());
    return true;
  });
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(LookupRefreshableCacheTest, Validate) {
  Fixture f;
  using Opts = LookupRefreshableCacheOptions<BytesKey, std::string>;
  struct Case {
    std::function<void(Opts&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](Opts& o) {
         // Two fields are invalid at once, which pins the order of the checks: the interval is
         // reported before the logger.
         o.refresh_interval = 0s;
         o.logger = nullptr;
       },
       "refresh interval must be > 0"},
      {[](Opts& o) { o.refresh_interval = -1s; }, "refresh interval must be > 0"},
      {[](Opts& o) { o.key_found_ttl = 0s; }, "key found TTL must be > 0"},
      {[](Opts& o) { o.key_not_found_ttl = -1ns; }, "key not found TTL must be > 0"},
      {[](Opts& o) { o.refresh_fn = nullptr; }, "not found function is required"},
      {[](Opts& o) { o.logger = nullptr; }, "logger is required"},
  };
  for (const auto& c : cases) {
    // Each case starts from fresh valid options, so its error can only come from its own change.
    Opts o = f.Options();
    c.change(o);
    auto made = NewLookupRefreshableBytesKeyedCache(o);
    ASSERT_FALSE(made.has_value()) << c.want;
    EXPECT_EQ(made.error().Message(), c.want);
    EXPECT_NE(errors::ErrStackTrace(made.error()), nullptr);
  }
  EXPECT_FALSE(f.Options().Validate());
}

TEST(LookupRefreshableCacheTest, NeverStartedCacheLoadsOnMissAndNeverExpires) {
  Fixture f;
  f.on_refresh = [](LookupRefreshType, std::string_view key, auto, auto modify) {
    return Fixture::SetAll(modify, {{std::string(key), "pod-of-" + std::string(key)}});
  };
  auto c = f.Make();
  EXPECT_EQ(c->Lookup("c1"), "pod-of-c1");
  EXPECT_EQ(f.miss_calls, 1);
  EXPECT_EQ(f.missed_keys, std::vector<std::string>{"c1"});
  // Far beyond the 60s time-to-live. The entry still answers because entries expire in the sweep
  // of a periodic refresh, and none runs before StartRefreshing.
  f.clock.Advance(24h);
  EXPECT_EQ(c->Lookup("c1"), "pod-of-c1");
  EXPECT_EQ(f.miss_calls, 1);
  EXPECT_EQ(f.periodic_calls, 0);
}

TEST(LookupRefreshableCacheTest, NegativeEntriesUntilTheyExpire) {
  Fixture f;
  std::atomic<bool> exists{false};
  f.on_refresh = [&](LookupRefreshType type, std::string_view key, auto, auto modify) {
    if (type == LookupRefreshTypeKeyMiss && exists) return Fixture::SetAll(modify, {{std::string(key), "late"}});
    return Error();
  };
  auto c = f.Make();
  EXPECT_EQ(c->Lookup("ghost"), std::nullopt);
  EXPECT_EQ(c->Lookup("ghost"), std::nullopt);
  EXPECT_EQ(f.miss_calls, 1) << "a negative entry answers without refreshing";
  EXPECT_TRUE(FoundKeys(*c).empty());

  ASSERT_FALSE(c->StartRefreshing());
  // From here on a miss would load "late", so an empty answer below proves that the negative entry
  // is still in place.
  exists = true;
  f.clock.Advance(10s);
  f.WaitForSweep();
  EXPECT_EQ(c->Lookup("ghost"), std::nullopt) << "exactly as old as its time-to-live: kept";
  EXPECT_EQ(f.miss_calls, 1);

  // The entry is now 10s and 1ns old, just past its time-to-live, so the next sweep removes it.
  f.clock.Advance(1ns);
  f.WaitForSweep();
  // Stopped first, so that no tick can start a refresh between this lookup's miss and its own refresh.
  c->StopRefreshing();
  EXPECT_EQ(c->Lookup("ghost"), "late");
  EXPECT_EQ(f.miss_calls, 2);
}

TEST(LookupRefreshableCacheTest, SweepKeepsEntriesUpToTheirTimeToLive) {
  Fixture f;
  f.on_refresh = [](LookupRefreshType type, std::string_view key, auto, auto modify) {
    if (type == LookupRefreshTypeKeyMiss) return Fixture::SetAll(modify, {{std::string(key), "m"}});
    return Fixture::SetAll(modify, {{"renewed", "r"}});  // every periodic refresh sets this one again
  };
  auto c = f.Make();
  ASSERT_EQ(c->Lookup("a"), "m");
  ASSERT_FALSE(c->StartRefreshing());
  // Needs no wait: StartRefreshing completes a first refresh before it returns, so "renewed" is
  // already set.
  EXPECT_EQ(FoundKeys(*c), (std::vector<std::string>{"a", "renewed"}));

  f.clock.Advance(60s);
  f.WaitForSweep();
  EXPECT_EQ(FoundKeys(*c), (std::vector<std::string>{"a", "renewed"}));
  // "a" is now 60s and 1ns old and goes, while "renewed" is set anew by each tick and so never
  // grows old.
  f.clock.Advance(1ns);
  f.WaitForSweep();
  EXPECT_EQ(FoundKeys(*c), std::vector<std::string>{"renewed"});
  c->StopRefreshing();

  // Stopped: nothing expires any more, lookups still work.
  f.clock.Advance(1h);
  // A reload would have answered "m", so "r" shows that the old entry itself was kept.
  EXPECT_EQ(c->Lookup("renewed"), "r");
}

TEST(LookupRefreshableCacheTest, ConcurrentMissesShareOneRefresh) {
  constexpr int kLookups = 10;
  Fixture f;
  absl::Notification blocker_running, release_blocker;
  f.on_refresh = [&](LookupRefreshType, std::string_view key, auto, auto modify) {
    if (key == "blocker") {
      blocker_running.Notify();
      release_blocker.WaitForNotification();
      return Error();
    }
    return Fixture::SetAll(modify, {{std::string(key), "shared"}});
  };
  // Count the probes of "k", to know when every lookup has noted the refresh count and missed.
  std::atomic<int> probes_of_k{0};
  maps::MapOptions<BytesKey> map_opts = maps::BytesKeyMapOptions();
  // Copied out before the member is overwritten; the wrapper must call the original hash, not
  // itself.
  auto hash = map_opts.hash;
  map_opts.hash = [&, hash](const BytesKey& k) {
    if (k.view() == "k") probes_of_k.fetch_add(1);
    return hash(k);
  };
  auto c = NewLookupRefreshableCache(f.Options(), map_opts).value();

  std::thread blocker([&] { EXPECT_EQ(c->Lookup("blocker"), std::nullopt); });
  // The blocker must be inside its refresh before the other lookups start, otherwise one of them
  // could refresh first and the misses would not pile up.
  blocker_running.WaitForNotification();
  std::vector<std::thread> ts;
  // Sized up front, so each thread writes its own element and needs no lock.
  std::vector<std::optional<std::string>> got(kLookups);
  for (int i = 0; i < kLookups; ++i) ts.emplace_back([&, i] { got[i] = c->Lookup("k"); });
  while (probes_of_k.load() < kLookups) std::this_thread::yield();
  release_blocker.Notify();
  for (auto& t : ts) t.join();
  blocker.join();

  int misses_of_k = 0;
  // The blocker's own miss is in the list too, hence the count by key.
  for (const auto& k : f.missed_keys) misses_of_k += k == "k";
  EXPECT_EQ(misses_of_k, 1);
  for (const auto& g : got) EXPECT_EQ(g, "shared");
}

TEST(LookupRefreshableCacheTest, FailingRefreshes) {
  Fixture f;
  f.on_refresh = [](LookupRefreshType, std::string_view, auto, auto) { return errors::Plain("kubelet down"); };
  auto c = f.Make();

  // A failed miss is logged and leaves a negative entry.
  EXPECT_EQ(c->Lookup("x"), std::nullopt);
  EXPECT_EQ(c->Lookup("x"), std::nullopt);
  EXPECT_EQ(f.miss_calls, 1);
  ASSERT_EQ(f.Logs().size(), 1u);
  EXPECT_EQ(f.Logs()[0].level, LogLevel::kError);
  EXPECT_EQ(f.Logs()[0].message, "lookup cache refresh error");

  // The first refresh of StartRefreshing: its error is returned and logged once, at Error level only.
  Error err = c->StartRefreshing();
  EXPECT_EQ(err.Message(), "kubelet down");
  auto logs = f.Logs();
  // Ticks may already have added entries, so only a lower bound holds. Index 0 is the failed miss
  // and index 1 the failed start.
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[1].level, LogLevel::kError);
  // Passes only if ticks go on after the failed first refresh.
  f.WaitForSweep();
  // Stopping comes before the final snapshot; one taken in the middle of a tick could hold an
  // Error entry without its Info partner and break the even count.
  c->StopRefreshing();

  // Each failing tick writes both entries, the Info one without its stack trace.
  logs = f.Logs();
  ASSERT_GE(logs.size(), 4u);
  ASSERT_EQ(logs.size() % 2, 0u);
  for (size_t i = 2; i < logs.size(); i += 2) {
    EXPECT_EQ(logs[i].level, LogLevel::kError);
    EXPECT_EQ(logs[i].message, "lookup cache refresh error");
    EXPECT_EQ(logs[i + 1].level, LogLevel::kInfo);
    EXPECT_EQ(logs[i + 1].message, "got error refreshing cache");
    EXPECT_EQ(logs[i + 1].err.Message(), "kubelet down");
    EXPECT_TRUE(errors::IsNoTrace(logs[i + 1].err));
  }
}

TEST(LookupRefreshableCacheTest, StopWaitsForTheRefresherToEnd) {
  Fixture f;
  absl::Notification in_tick, release_tick;
  f.on_refresh = [&](LookupRefreshType, std::string_view, auto, auto) {
    // The fixture counts before it calls on_refresh, so the refresh inside StartRefreshing sees 1
    // and the first tick sees 2. The exact match also keeps Notify to one call, as a Notification
    // allows no second.
    if (f.periodic_calls == 2) {  // the first tick after the start
      in_tick.Notify();
      release_tick.WaitForNotification();
    }
    return Error();
  };
  auto c = f.Make();
  ASSERT_FALSE(c->StartRefreshing());
  in_tick.WaitForNotification();
  std::atomic<bool> stopped{false};
  // Runs on its own thread because StopRefreshing blocks until release_tick fires, which this test
  // does only later.
  std::thread stopper([&] {
    c->StopRefreshing();
    stopped = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stopped) << "a refresh in progress completes first";
  release_tick.Notify();
  stopper.join();
  int calls = f.periodic_calls;
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.periodic_calls, calls) << "no tick after the stop";
  // Stopping does not make the cache startable again.
  EXPECT_EQ(c->StartRefreshing().Message(), "refreshing already started");
}

TEST(LookupRefreshableCacheTest, Uint64Keys) {
  FakeClock clock;
  std::atomic<int> calls{0};
  LookupRefreshableCacheOptions<uint64_t, std::string> opts{
      .refresh_interval = 300s,
      .key_found_ttl = 300s,
      .key_not_found_ttl = 300s,
      .refresh_fn =
          [&](LookupRefreshType, const uint64_t&, auto, RefreshModificationsRunner<uint64_t, std::string> modify) {
            calls.fetch_add(1);
            // Sets the same two keys whichever key was missed, so a single miss can fill entries
            // for other keys.
            return modify([](const RefreshModificationsWithLockFunctions<uint64_t, std::string>& fns) {
              fns.Set(4026531835, "container-a");
              fns.Set(0, "container-zero");
              return Error();
            });
          },
      .logger = [](LogLevel, std::string_view, const Error&) {},
      .now = clock.Fn(),
  };
  auto c = NewLookupRefreshableUint64KeyedCache(opts).value();
  EXPECT_EQ(c->Lookup(4026531835), "container-a");
  EXPECT_EQ(c->Lookup(0), "container-zero");
  EXPECT_EQ(c->Lookup(7), std::nullopt);
  // The first lookup loads both keys, the lookup of 0 is then a hit, and 7 misses and refreshes
  // once more. Refreshing is never started, so no tick adds to the count.
  EXPECT_EQ(calls, 2);
}

// Lookups of many keys from several threads while the refresher reloads and sweeps: answers are always
// right for the key, and whatever a refresh set can be read back.
TEST(LookupRefreshableCacheTest, Contention) {
  constexpr int kThreads = 8;
  Fixture f;
  f.on_refresh = [&](LookupRefreshType type, std::string_view key, auto reads, auto modify) {
    if (type == LookupRefreshTypeKeyMiss) {
      // Even keys exist; odd ones never do.
      if ((std::stoi(std::string(key.substr(1))) % 2) != 0) return Error();
      return Fixture::SetAll(modify, {{std::string(key), "v" + std::string(key)}});
    }
    Error seen = reads([](const RefreshReadsWithRLockFunctions<BytesKey, std::string>& fns) {
      auto v = fns.Get("k0");
      return v && *v != "vk0" ? errors::Plain("wrong value") : Error();
    });
    // An error returned here gets logged, and the loop at the end turns every log entry into a
    // test failure.
    if (seen) return seen;
    return Fixture::SetAll(modify, {{"k0", "vk0"}, {"k2", "vk2"}});
  };
  auto c = f.Make();
  ASSERT_FALSE(c->StartRefreshing());
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::thread ager([&] {
    while (!done) {
      // Moves time 1s per step, so negative entries outlive their 10s after about ten steps and
      // found ones their 60s after about sixty, which keeps sweeps busy during the lookups.
      f.clock.Advance(1s);
      std::this_thread::sleep_for(200us);
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Seeded by thread number, so each thread draws the same keys on every run.
      std::mt19937 rng(t);
      for (int i = 0; i < 2000; ++i) {
        int k = static_cast<int>(rng() % 64);
        std::string key = "k" + std::to_string(k);
        auto v = c->Lookup(key);
        // An odd key must have no value. An even key may come back empty without counting as
        // wrong, but any value must match: k6 gives "vk6" or nothing.
        if (k % 2 == 1 ? v.has_value() : (v && *v != "v" + key)) wrong.fetch_add(1);
        if (i % 100 == 0) {
          c->ForEach([&](const BytesKey& fk, const std::string& fv, auto) {
            if (fv != "v" + std::string(fk.view())) wrong.fetch_add(1);
            return true;
          });
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  // Set only after the lookup threads have ended, so the clock keeps moving for as long as they
  // run.
  done = true;
  ager.join();
  c->StopRefreshing();
  EXPECT_EQ(wrong, 0);
  for (const auto& l : f.Logs()) ADD_FAILURE() << l.message << ": " << l.err.Message();
}

}  // namespace
}  // namespace quorv::cache

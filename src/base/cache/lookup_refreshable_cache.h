#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/functional/function_ref.h>
#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>
#include <absl/time/clock.h>
#include <absl/time/time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/cache/log_func.h"
#include "base/errors/error.h"
#include "base/maps/generic_map.h"

namespace quorv::cache {

// The kind of refresh the refresh function is asked for.
enum LookupRefreshType : uint32_t {
  // A full reload (start and every interval); the key passed is the key type's zero value.
  LookupRefreshTypePeriodic = 0,
  // A reload after a lookup missed the key passed.
  LookupRefreshTypeKeyMiss = 1,
};

template <class K, class V>
class LookupRefreshableCache;

// What a refresh may do under the cache's read lock.
template <class K, class V>
class RefreshReadsWithRLockFunctions {
 public:
  // The value of a found entry; nullopt for an absent key and for a negative entry.
  std::optional<V> Get(const K& key) const { return cache_->ResultOf(key); }

 protected:
  friend class LookupRefreshableCache<K, V>;
  explicit RefreshReadsWithRLockFunctions(LookupRefreshableCache<K, V>* cache) : cache_(cache) {}
  LookupRefreshableCache<K, V>* cache_;
};

// What a refresh may do under the cache's write lock.
template <class K, class V>
class RefreshModificationsWithLockFunctions : public RefreshReadsWithRLockFunctions<K, V> {
 public:
  // Stores a found entry, replacing any entry of the key (negative ones included); a new key is copied.
  void Set(const K& key, V value) const { this->cache_->SetFound(key, std::move(value)); }

 private:
  friend class LookupRefreshableCache<K, V>;
  using RefreshReadsWithRLockFunctions<K, V>::RefreshReadsWithRLockFunctions;
};

// Runs a callback under the read lock (reads) or the write lock (modifications) and returns its error. A
// callback must not call either runner.
template <class K, class V>
using RefreshReadsRunner =
    absl::FunctionRef<Error(absl::FunctionRef<Error(const RefreshReadsWithRLockFunctions<K, V>&)>)>;
template <class K, class V>
using RefreshModificationsRunner =
    absl::FunctionRef<Error(absl::FunctionRef<Error(const RefreshModificationsWithLockFunctions<K, V>&)>)>;

// Reloads the cache (or a missed key). Runs with no cache lock held and reaches the entries only through
// the runners; it must not call Lookup, StartRefreshing or StopRefreshing of its own cache.
template <class K, class V>
using RefreshFunc = std::function<Error(LookupRefreshType type, const K& key, RefreshReadsRunner<K, V> reads,
                                        RefreshModificationsRunner<K, V> modifications)>;

template <class K, class V>
struct LookupRefreshableCacheOptions {
  // Period of the refresher task.
  std::chrono::nanoseconds refresh_interval{0};
  // Time-to-live of found entries and of negative entries (keys looked for and not found).
  std::chrono::nanoseconds key_found_ttl{0};
  std::chrono::nanoseconds key_not_found_ttl{0};
  RefreshFunc<K, V> refresh_fn;
  LogFunc logger;
  // The clock that stamps and ages entries; none means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;

  // The first failing check.
  Error Validate() const {
    if (refresh_interval <= std::chrono::nanoseconds(0)) return errors::New("refresh interval must be > 0");
    if (key_found_ttl <= std::chrono::nanoseconds(0)) return errors::New("key found TTL must be > 0");
    if (key_not_found_ttl <= std::chrono::nanoseconds(0)) return errors::New("key not found TTL must be > 0");
    if (!refresh_fn) return errors::New("not found function is required");
    if (!logger) return errors::New("logger is required");
    return {};
  }
};

// A keyed cache filled by its owner's refresh function: reloaded as a whole every refresh_interval once
// started, and asked again, with the key, whenever a lookup misses. A key that the refresh does not provide
// is kept as a negative entry, so it reads as not found without further refreshes until it expires. Entries
// age out only at periodic refreshes, by key_found_ttl and key_not_found_ttl. Lookups that miss together
// share one call of the refresh function.
//
// Safe for any number of tasks. Lock order: refresh_mu_ before mu_.
template <class K, class V>
class LookupRefreshableCache {
 public:
  using Options = LookupRefreshableCacheOptions<K, V>;

  static Result<std::unique_ptr<LookupRefreshableCache>> New(Options opts, maps::MapOptions<K> map_opts) {
    if (Error err = opts.Validate()) return Fail(errors::Propagate(err));
    return std::unique_ptr<LookupRefreshableCache>(new LookupRefreshableCache(std::move(opts), std::move(map_opts)));
  }

  LookupRefreshableCache(const LookupRefreshableCache&) = delete;
  LookupRefreshableCache& operator=(const LookupRefreshableCache&) = delete;
  ~LookupRefreshableCache() { StopRefreshing(); }

  // The value of key; nullopt when it is not found. A hit costs one read lock and one probe; an entry is
  // served, whatever its age, until a sweep removes it.
  std::optional<V> Lookup(const K& key) {
    uint64_t seen;
    {
      absl::ReaderMutexLock l(&mu_);
      seen = refresh_count_;
      if (const Entry* e = lookup_.Get(key)) return EntryResult(*e);
    }
    // Its error has been logged; the key is looked up again either way.
    (void)Refresh(LookupRefreshTypeKeyMiss, key, seen);
    {
      absl::ReaderMutexLock l(&mu_);
      if (const Entry* e = lookup_.Get(key)) return EntryResult(*e);
    }
    absl::MutexLock l(&mu_);
    if (const Entry* e = lookup_.Get(key)) return EntryResult(*e);
    lookup_.Set(key, Entry{V{}, now_(), false});
    return std::nullopt;
  }

  // Calls visitor(key, value, last_updated) for every found entry, in no fixed order, until it returns false.
  // Runs under the read lock: the visitor must not call into this cache.
  void ForEach(absl::FunctionRef<bool(const K&, const V&, std::chrono::system_clock::time_point)> visitor) const {
    absl::ReaderMutexLock l(&mu_);
    for (const auto& [slot, entry] : lookup_.Iter()) {
      const Entry& e = entry.Value();
      if (!e.found) continue;
      if (!visitor(entry.Key(), e.v, e.last_updated)) return;
    }
  }

  // The first full refresh, on the caller's task, then the refresher task (started even when the first
  // refresh failed, whose error is returned).
  Error StartRefreshing() {
    {
      absl::MutexLock l(&lifecycle_mu_);
      if (started_) return errors::New("refreshing already started");
      started_ = true;
    }
    uint64_t seen;
    {
      absl::MutexLock l(&mu_);
      seen = refresh_count_;
    }
    Error err = Refresh(LookupRefreshTypePeriodic, K{}, seen);
    {
      absl::MutexLock l(&lifecycle_mu_);
      refresher_ = std::thread([this] { RunRefresher(); });
    }
    return err ? errors::Propagate(err) : Error();
  }

  // Stops the refresher task and returns once it has ended (a refresh in progress completes first). Entries
  // stay and Lookup goes on working, but nothing expires any more.
  void StopRefreshing() {
    std::thread t;
    {
      absl::MutexLock l(&lifecycle_mu_);
      if (!close_.HasBeenNotified()) close_.Notify();
      t = std::move(refresher_);
    }
    if (t.joinable()) t.join();
  }

 private:
  friend class RefreshReadsWithRLockFunctions<K, V>;
  friend class RefreshModificationsWithLockFunctions<K, V>;

  struct Entry {
    V v{};
    std::chrono::system_clock::time_point last_updated;
    bool found = false;
  };

  LookupRefreshableCache(Options opts, maps::MapOptions<K> map_opts)
      : opts_(std::move(opts)),
        now_(opts_.now ? opts_.now : std::function<std::chrono::system_clock::time_point()>([] {
          return std::chrono::system_clock::now();
        })),
        lookup_(maps::NewMap<K, Entry>(std::move(map_opts))) {}

  static std::optional<V> EntryResult(const Entry& e) {
    if (!e.found) return std::nullopt;
    return e.v;
  }

  // Called by the runners' function records, with the matching lock held.
  std::optional<V> ResultOf(const K& key) const ABSL_NO_THREAD_SAFETY_ANALYSIS {
    const Entry* e = lookup_.Get(key);
    return e ? EntryResult(*e) : std::nullopt;
  }
  void SetFound(const K& key, V value) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    lookup_.Set(key, Entry{std::move(value), now_(), true});
  }

  // One refresh. Skipped when another refresh started since the caller noted the count `seen`: that one began
  // after the caller looked, so it already did what the caller wanted.
  Error Refresh(LookupRefreshType type, const K& key, uint64_t seen) ABSL_LOCKS_EXCLUDED(refresh_mu_, mu_) {
    absl::MutexLock refresh_lock(&refresh_mu_);
    {
      absl::MutexLock l(&mu_);
      if (seen < refresh_count_) return {};
      ++refresh_count_;
    }
    RefreshReadsWithRLockFunctions<K, V> read_fns(this);
    RefreshModificationsWithLockFunctions<K, V> modify_fns(this);
    auto reads = [&](absl::FunctionRef<Error(const RefreshReadsWithRLockFunctions<K, V>&)> fn) {
      absl::ReaderMutexLock l(&mu_);
      return fn(read_fns);
    };
    auto modifications = [&](absl::FunctionRef<Error(const RefreshModificationsWithLockFunctions<K, V>&)> fn) {
      absl::MutexLock l(&mu_);
      return fn(modify_fns);
    };
    Error err = opts_.refresh_fn(type, key, reads, modifications);
    if (err) opts_.logger(LogLevel::kError, "lookup cache refresh error", err);
    // Sweep after the refresh, so entries it set are fresh, and whether or not it failed.
    if (type == LookupRefreshTypePeriodic) Sweep();
    return err ? errors::Propagate(err) : Error();
  }

  // Removes entries older than their time-to-live; one exactly as old stays.
  void Sweep() {
    absl::MutexLock l(&mu_);
    const auto now = now_();
    std::vector<K> expired;
    for (const auto& [slot, entry] : lookup_.Iter()) {
      const Entry& e = entry.Value();
      auto ttl = e.found ? opts_.key_found_ttl : opts_.key_not_found_ttl;
      if (now - e.last_updated > ttl) expired.push_back(entry.Key());
    }
    for (const K& k : expired) lookup_.Delete(k);
  }

  // Ticks every refresh_interval, the first one interval after the start. A tick missed while a refresh ran
  // long fires once at once, like a ticker with a buffer of one.
  void RunRefresher() {
    const absl::Duration interval = absl::FromChrono(opts_.refresh_interval);
    absl::Time next = absl::Now() + interval;
    for (;;) {
      if (close_.WaitForNotificationWithDeadline(next)) return;
      uint64_t seen;
      {
        absl::ReaderMutexLock l(&mu_);
        seen = refresh_count_;
      }
      if (Error err = Refresh(LookupRefreshTypePeriodic, K{}, seen)) {
        opts_.logger(LogLevel::kInfo, "got error refreshing cache", errors::NoTrace(err));
      }
      next += interval;
      const absl::Time now = absl::Now();
      while (next + interval <= now) next += interval;
    }
  }

  const Options opts_;
  const std::function<std::chrono::system_clock::time_point()> now_;

  // Held for the whole of each refresh, so refreshes of one cache run one at a time.
  absl::Mutex refresh_mu_ ABSL_ACQUIRED_BEFORE(mu_);
  mutable absl::Mutex mu_;
  maps::Map<K, Entry> lookup_ ABSL_GUARDED_BY(mu_);
  // Refreshes started so far.
  uint64_t refresh_count_ ABSL_GUARDED_BY(mu_) = 0;

  absl::Mutex lifecycle_mu_;
  bool started_ ABSL_GUARDED_BY(lifecycle_mu_) = false;
  absl::Notification close_;
  std::thread refresher_ ABSL_GUARDED_BY(lifecycle_mu_);
};

template <class K, class V>
Result<std::unique_ptr<LookupRefreshableCache<K, V>>> NewLookupRefreshableCache(
    LookupRefreshableCacheOptions<K, V> opts, maps::MapOptions<K> map_opts) {
  return LookupRefreshableCache<K, V>::New(std::move(opts), std::move(map_opts));
}

template <class V>
Result<std::unique_ptr<LookupRefreshableCache<maps::BytesKey, V>>> NewLookupRefreshableBytesKeyedCache(
    LookupRefreshableCacheOptions<maps::BytesKey, V> opts) {
  return NewLookupRefreshableCache(std::move(opts), maps::BytesKeyMapOptions());
}

template <class V>
Result<std::unique_ptr<LookupRefreshableCache<uint64_t, V>>> NewLookupRefreshableUint64KeyedCache(
    LookupRefreshableCacheOptions<uint64_t, V> opts) {
  return NewLookupRefreshableCache(std::move(opts), maps::Uint64KeyMapOptions());
}

}  // namespace quorv::cache

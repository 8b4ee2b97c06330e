#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/container/node_hash_map.h>
#include <absl/strings/string_view.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/cache/load_signal.h"
#include "base/errors/error.h"
#include "base/metrics/scope.h"

namespace quorv::cache {

using TimePoint = std::chrono::system_clock::time_point;
using NowFunc = std::function<TimePoint()>;

inline constexpr std::chrono::nanoseconds DefaultTTL = std::chrono::minutes(30);
inline constexpr int64_t DefaultMaxEntries = 10000;

// NotFound (5) "not found": a lookup without a loader missed.
const Error& ErrEntryNotFound();
// ResourceExhausted (8) "try again later": no room for a new key, every entry being loaded.
const Error& ErrCacheFull();
// "context canceled": the caller's stop token fired while it waited.
const Error& ErrContextCanceled();

// Markers a loader wraps its error in to override CacheErrorsByDefault: CachedError has the error remembered
// even when errors are not cached by default, UncachedError has it forgotten even when they are. A marker is
// found anywhere along the error's chain; it reads as the inner error's text and unwraps to it.
template <bool kRemember>
class CacheErrorMarker final : public errors::Node {
 public:
  explicit CacheErrorMarker(Error err) : err_(std::move(err)) {}
  static Error Wrap(Error err) { return Error(std::make_shared<CacheErrorMarker>(std::move(err))); }
  std::string Message() const override { return err_.Message(); }
  Error Unwrap() const override { return err_; }
  const Error& Err() const { return err_; }

 private:
  Error err_;
};

using CachedError = CacheErrorMarker<true>;
using UncachedError = CacheErrorMarker<false>;

// Every field is optional; the zero value is valid.
struct LRUOptions {
  // Time-to-live of entries whose load or put gives none: 0 means DefaultTTL; a negative value stays (such
  // entries are expired as soon as they are stored).
  std::chrono::nanoseconds ttl{0};
  // Room reserved for keys: below 1 means the smaller of 1,000 and the effective max_entries.
  int64_t initial_size = 0;
  // Below 1 means DefaultMaxEntries.
  int64_t max_entries = 0;
  // The most loads running at once over all keys; below 1 means no limit.
  int64_t max_concurrency = 0;
  // Whether a failed load is remembered like a value.
  bool cache_errors_by_default = false;
  // Reports under its sub-scope "lru-cache"; none records nothing.
  std::shared_ptr<metrics::Scope> metrics;
  // The clock of every expiry decision; none means the system clock.
  NowFunc now;
};

// What a LoaderWithTTLFunc gives: a zero expires_at means now plus the cache's ttl; any other time is used as
// it is, even one in the past. expires_at also applies to a remembered error.
template <class V>
struct LoadResult {
  V value{};
  TimePoint expires_at{};
  Error err;
};

template <class V>
using LoaderFunc = std::function<Result<V>(std::stop_token stop, std::string_view key)>;
template <class V>
using LoaderWithTTLFunc = std::function<LoadResult<V>(std::stop_token stop, std::string_view key)>;

// An in-memory cache from string keys to V, bounded by max_entries and by a time-to-live per entry. Missing
// values come from the caller's loader, and only one load of a key runs at a time: callers that ask for a key
// being loaded wait for that load. Room is made by pruning expired entries from the oldest-loaded end, then by
// evicting the least recently accessed.
//
// Safe for any number of tasks. One lock guards all state; loaders, waits for a load token and waits for
// another caller's load run without it.
template <class V>
class LRU {
 public:
  explicit LRU(LRUOptions opts = {})
      : cache_errors_(opts.cache_errors_by_default),
        max_entries_(opts.max_entries < 1 ? DefaultMaxEntries : opts.max_entries),
        ttl_(opts.ttl == std::chrono::nanoseconds(0) ? DefaultTTL : opts.ttl),
        initial_size_(opts.initial_size < 1 ? std::min<int64_t>(1000, max_entries_) : opts.initial_size),
        max_concurrency_(opts.max_concurrency < 1 ? 0 : opts.max_concurrency),
        now_(opts.now ? std::move(opts.now) : NowFunc([] { return std::chrono::system_clock::now(); })) {
    std::shared_ptr<metrics::Scope> scope = opts.metrics ? opts.metrics : metrics::NoopScope();
    std::shared_ptr<metrics::Scope> sub = scope->SubScope("lru-cache");
    entries_gauge_ = sub->Gauge("entries");
    hits_ = sub->Tagged({{"status", "hit"}})->Counter("accesses");
    misses_ = sub->Tagged({{"status", "miss"}})->Counter("accesses");
    if (max_concurrency_ > 0) leases_ = std::make_unique<Leases>(max_concurrency_);
    entries_.reserve(static_cast<size_t>(initial_size_));
  }

  LRU(const LRU&) = delete;
  LRU& operator=(const LRU&) = delete;

  // The value of key, loaded with loader on a miss. Without a loader a miss is ErrEntryNotFound.
  Result<V> Get(std::stop_token stop, std::string_view key, const LoaderFunc<V>& loader) {
    if (!loader) return Lookup(stop, key, static_cast<const LoaderWithTTLFunc<V>*>(nullptr));
    auto with_ttl = [&loader](std::stop_token s, std::string_view k) {
      Result<V> r = loader(std::move(s), k);
      if (!r) return LoadResult<V>{.err = errors::Propagate(r.error())};
      return LoadResult<V>{.value = std::move(*r)};
    };
    return Lookup(stop, key, &with_ttl);
  }
  Result<V> Get(std::string_view key, const LoaderFunc<V>& loader) { return Get(std::stop_token(), key, loader); }

  Result<V> GetWithTTL(std::stop_token stop, std::string_view key, const LoaderWithTTLFunc<V>& loader) {
    return Lookup(stop, key, loader ? &loader : nullptr);
  }

  // The value of key when it is present, fresh and not a remembered error. Never waits: a key being loaded
  // reads as absent.
  std::optional<V> TryGet(std::string_view key) {
    Cached c = TryCached(key, true);
    if (c.outcome != Outcome::kHit || c.err) return std::nullopt;
    return std::move(c.value);
  }

  void Put(std::string_view key, V value) { PutWithTTL(key, std::move(value), std::chrono::nanoseconds(0)); }

  // Stores value, replacing whatever key held, for ttl (or the cache's ttl when ttl is 0 or less). A new key
  // that finds no room (every entry being loaded) is dropped. A put over a load in flight wakes its waiters
  // with the put value.
  void PutWithTTL(std::string_view key, V value, std::chrono::nanoseconds ttl) {
    TimePoint expiry{};
    if (ttl > std::chrono::nanoseconds(0)) expiry = now_() + ttl;
    absl::MutexLock l(&mu_);
    (void)UpdateCacheEntryWithLock(key, expiry, std::move(value), Error(), true);
  }

  std::chrono::nanoseconds ttl() const { return ttl_; }
  int64_t max_entries() const { return max_entries_; }
  int64_t initial_size() const { return initial_size_; }
  // 0 when loads are not limited.
  int64_t max_concurrency() const { return max_concurrency_; }

 private:
  friend class LRUTestPeer;
  struct Entry {
    std::string_view key;  // the map's own key
    Entry* access_prev = nullptr;
    Entry* access_next = nullptr;
    bool in_access = false;
    Entry* load_prev = nullptr;
    Entry* load_next = nullptr;
    bool in_load = false;
    // Present exactly while a load of this key is in flight.
    std::shared_ptr<LoadSignal> loading;
    TimePoint expires_at{};
    Error err;
    V value{};
  };

  // A doubly linked list threaded through the entries: front = most recent, back = oldest.
  template <Entry* Entry::*Prev, Entry* Entry::*Next, bool Entry::*In>
  class List {
   public:
    bool empty() const { return head_ == nullptr; }
    Entry* back() const { return tail_; }
    void PushFront(Entry* e) {
      e->*Prev = nullptr;
      e->*Next = head_;
      if (head_) head_->*Prev = e;
      head_ = e;
      if (!tail_) tail_ = e;
      e->*In = true;
    }
    void Remove(Entry* e) {
      if (!(e->*In)) return;
      if (e->*Prev)
        (e->*Prev)->*Next = e->*Next;
      else
        head_ = e->*Next;
      if (e->*Next)
        (e->*Next)->*Prev = e->*Prev;
      else
        tail_ = e->*Prev;
      e->*Prev = e->*Next = nullptr;
      e->*In = false;
    }
    void MoveToFront(Entry* e) {
      if (head_ == e) return;
      Remove(e);
      PushFront(e);
    }

   private:
    Entry* head_ = nullptr;
    Entry* tail_ = nullptr;
  };
  using AccessList = List<&Entry::access_prev, &Entry::access_next, &Entry::in_access>;
  using LoadList = List<&Entry::load_prev, &Entry::load_next, &Entry::in_load>;

  enum class Outcome { kHit, kWait, kLoad, kError };
  struct Cached {
    Outcome outcome;
    V value{};
    Error err;
    std::shared_ptr<LoadSignal> signal;
  };

  Cached TryCached(std::string_view key, bool no_loader) {
    absl::MutexLock l(&mu_);
    Entry* e = Find(key);
    if (e && e->loading) return Cached{.outcome = Outcome::kWait, .signal = e->loading};
    if (e && e->expires_at > now_()) {
      hits_->Inc(1);
      access_.MoveToFront(e);
      return Cached{.outcome = Outcome::kHit, .value = e->value, .err = e->err};
    }
    misses_->Inc(1);
    if (no_loader) return Cached{.outcome = Outcome::kError, .err = ErrEntryNotFound()};
    if (e) {
      // Reloading: out of both lists until the load completes, so it cannot be evicted meanwhile.
      access_.Remove(e);
      load_.Remove(e);
    } else {
      if (!ReserveCapacity(1)) return Cached{.outcome = Outcome::kError, .err = ErrCacheFull()};
      e = Insert(key);
    }
    e->loading = std::make_shared<LoadSignal>();
    return Cached{.outcome = Outcome::kLoad};
  }

  // The lookup loop; loader is null when the caller has none. A template, so that a hit builds no function
  // object around the caller's loader.
  template <class F>
  Result<V> Lookup(const std::stop_token& stop, std::string_view key, const F* loader) {
    for (;;) {
      Cached c = TryCached(key, loader == nullptr);
      switch (c.outcome) {
        case Outcome::kError: return Fail(errors::Propagate(c.err));
        case Outcome::kHit:
          if (c.err) return Fail(errors::Propagate(c.err));
          return std::move(c.value);
        case Outcome::kLoad: return TryLoad(stop, key, *loader);
        case Outcome::kWait:
          // The awaited load goes on whatever happens to this caller.
          if (!c.signal->Wait(stop)) return Fail(ErrContextCanceled());
          break;  // look again: a hit now, or a miss after a forgotten failure
      }
    }
  }

  template <class F>
  Result<V> TryLoad(const std::stop_token& stop, std::string_view key, const F& loader) {
    if (leases_ && !leases_->Acquire(stop)) {
      return CacheLoadComplete(key, TimePoint{}, V{}, UncachedError::Wrap(ErrContextCanceled()));
    }
    LoadResult<V> r = loader(stop, key);
    Result<V> out = CacheLoadComplete(key, r.expires_at, std::move(r.value), std::move(r.err));
    if (leases_) leases_->Release();
    return out;
  }

  Result<V> CacheLoadComplete(std::string_view key, TimePoint expiry, V value, Error err) {
    absl::MutexLock l(&mu_);
    if (err) return HandleCacheLoadErrorWithLock(key, expiry, std::move(err));
    return UpdateCacheEntryWithLock(key, expiry, std::move(value), Error(), false);
  }

  Result<V> UpdateCacheEntryWithLock(std::string_view key, TimePoint expiry, V value, Error err, bool enforce_limit)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    Entry* e = Find(key);
    if (!e) {
      if (enforce_limit && !ReserveCapacity(1)) {
        if (err) return Fail(std::move(err));
        return value;
      }
      e = Insert(key);
    }
    e->value = value;
    e->err = err;
    e->expires_at = expiry == TimePoint{} ? now_() + ttl_ : expiry;
    load_.MoveToFront(e);
    access_.MoveToFront(e);
    entries_gauge_->Update(static_cast<double>(entries_.size()));
    if (e->loading) {
      e->loading->Fire();
      e->loading.reset();
    }
    if (err) return Fail(errors::Propagate(std::move(err)));
    return value;
  }

  Result<V> HandleCacheLoadErrorWithLock(std::string_view key, TimePoint expiry, Error err)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (const auto* cached = errors::As<CachedError>(err)) {
      return UpdateCacheEntryWithLock(key, expiry, V{}, cached->Err(), false);
    }
    const auto* uncached = errors::As<UncachedError>(err);
    if (cache_errors_ && !uncached) return UpdateCacheEntryWithLock(key, expiry, V{}, err, false);
    // Forget the key; waiters retry and the first to take the lock loads again.
    if (Entry* e = Find(key)) {
      std::shared_ptr<LoadSignal> signal = std::move(e->loading);
      Remove(e);
      if (signal) signal->Fire();
    }
    if (uncached) return Fail(uncached->Err());
    return Fail(errors::Propagate(std::move(err)));
  }

  // Makes room for n new entries: prunes expired entries from the oldest-loaded end (stopping at the first
  // unexpired one), then evicts the least recently accessed while room is lacking.
  bool ReserveCapacity(int64_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    while (!load_.empty()) {
      Entry* oldest = load_.back();
      if (oldest->expires_at > now_()) break;
      Remove(oldest);
    }
    while (max_entries_ - Size() < n && !access_.empty()) Remove(access_.back());
    return max_entries_ - Size() >= n;
  }

  Entry* Find(std::string_view key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto it = entries_.find(absl::string_view(key.data(), key.size()));
    return it == entries_.end() ? nullptr : &it->second;
  }

  Entry* Insert(std::string_view key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto [it, inserted] = entries_.try_emplace(std::string(key));
    it->second.key = it->first;
    return &it->second;
  }

  // Takes the entry out of the map and both lists; the gauge is left for the next update.
  void Remove(Entry* e) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    access_.Remove(e);
    load_.Remove(e);
    entries_.erase(entries_.find(absl::string_view(e->key.data(), e->key.size())));
  }

  int64_t Size() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return static_cast<int64_t>(entries_.size()); }

  absl::Mutex mu_;
  std::shared_ptr<metrics::Gauge> entries_gauge_;
  std::shared_ptr<metrics::Counter> hits_;
  std::shared_ptr<metrics::Counter> misses_;
  const bool cache_errors_;
  const int64_t max_entries_;
  const std::chrono::nanoseconds ttl_;
  const int64_t initial_size_;
  const int64_t max_concurrency_;
  std::unique_ptr<Leases> leases_;
  const NowFunc now_;
  AccessList access_ ABSL_GUARDED_BY(mu_);
  LoadList load_ ABSL_GUARDED_BY(mu_);
  // Node storage keeps every entry (and the key it views) at one address while it is in the map.
  absl::node_hash_map<std::string, Entry> entries_ ABSL_GUARDED_BY(mu_);
};

template <class V>
std::unique_ptr<LRU<V>> NewLRU(LRUOptions opts = {}) {
  return std::make_unique<LRU<V>>(std::move(opts));
}

}  // namespace quorv::cache

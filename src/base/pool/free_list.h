#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace quorv::pool {

namespace internal {
// A small per-thread number that spreads threads over the shards of the free lists.
size_t ThreadShardHint();
}  // namespace internal

// An unbounded-by-contract, concurrency-safe free list of idle objects with an allocator.
//
// Idle objects live in a few cache-line-separated shards, each guarded by a try-only spin flag: Get and Put never
// wait. A thread starts at its own shard and moves on when a shard is busy or empty (Get) or busy or full (Put);
// when no shard serves, Get makes a new object and Put drops the one it was given. Each shard keeps a bounded number
// of idle objects, which is how idle memory is let go (the pool may drop idle objects at any time). Once the shards
// have grown to their working size, Get and Put allocate nothing.
//
// T must be movable and default-constructible (a moved-from T is what an empty slot holds).
template <class T>
class FreeList {
 public:
  using Allocator = std::function<T()>;

  // The default number of idle objects kept across all shards.
  static constexpr size_t kDefaultMaxIdle = 1024;

  explicit FreeList(Allocator alloc = nullptr, size_t max_idle = kDefaultMaxIdle) : alloc_(std::move(alloc)) {
    max_idle = std::max<size_t>(1, max_idle);
    size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
    // No more shards than idle objects, so a small bound stays exact.
    size_t n = std::min<size_t>({16, std::bit_ceil(hw), std::bit_floor(max_idle)});
    shards_ = std::make_unique<Shard[]>(n);
    mask_ = n - 1;
    // The bound is split over the shards so that together they hold at most max_idle.
    for (size_t i = 0; i < n; ++i) shards_[i].max = max_idle / n + (i < max_idle % n ? 1 : 0);
  }
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  // Set before the list is shared.
  void SetAllocator(Allocator alloc) { alloc_ = std::move(alloc); }
  bool HasAllocator() const { return static_cast<bool>(alloc_); }

  // An idle object, if one can be had without waiting.
  bool TryGet(T& out) {
    size_t home = internal::ThreadShardHint();
    for (size_t i = 0; i <= mask_; ++i) {
      Shard& s = shards_[(home + i) & mask_];
      if (s.count.load(std::memory_order_relaxed) == 0 || !s.TryLock()) continue;
      if (!s.items.empty()) {
        out = std::move(s.items.back());
        s.items.pop_back();
        s.count.store(s.items.size(), std::memory_order_relaxed);
        s.Unlock();
        return true;
      }
      s.Unlock();
    }
    return false;
  }

  // An idle object, or a new one from the allocator.
  T Get() {
    T out{};
    if (TryGet(out)) return out;
    return alloc_();
  }

  // Keeps the object when a shard has room and is free at once; drops it otherwise (false).
  bool Put(T v) {
    size_t home = internal::ThreadShardHint();
    for (size_t i = 0; i <= mask_; ++i) {
      Shard& s = shards_[(home + i) & mask_];
      if (s.count.load(std::memory_order_relaxed) >= s.max || !s.TryLock()) continue;
      if (s.items.size() < s.max) {
        s.items.push_back(std::move(v));
        s.count.store(s.items.size(), std::memory_order_relaxed);
        s.Unlock();
        return true;
      }
      s.Unlock();
    }
    return false;
  }

  // Idle objects held now (a snapshot; other threads may change it at once).
  size_t IdleCount() const {
    size_t n = 0;
    for (size_t i = 0; i <= mask_; ++i) n += shards_[i].count.load(std::memory_order_relaxed);
    return n;
  }

 private:
  struct alignas(64) Shard {
    std::atomic<bool> locked{false};
    std::atomic<size_t> count{0};
    size_t max = 1;
    std::vector<T> items;

    bool TryLock() {
      return !locked.load(std::memory_order_relaxed) && !locked.exchange(true, std::memory_order_acquire);
    }
    void Unlock() { locked.store(false, std::memory_order_release); }
  };

  Allocator alloc_;
  std::unique_ptr<Shard[]> shards_;
  size_t mask_ = 0;
};

}  // namespace quorv::pool

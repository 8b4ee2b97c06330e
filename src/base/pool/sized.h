#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/pool/pool.h"

namespace quorv::pool {

// One capacity of a sized pool.
struct Bucket {
  int Capacity = 0;
};

// One bucket per capacity, in the given order.
std::vector<Bucket> NewCapacityBuckets(std::span<const int> capacities);

// Makes a new object with the given capacity.
template <class T>
using SizedPoolAllocator = std::function<T(int capacity)>;

// Pools bucketed by capacity. Get takes from the smallest bucket that is large enough (or allocates exactly what was
// asked when none is); Put returns an object to the largest bucket that it can serve in full.
template <class T>
class SizedPool {
 public:
  explicit SizedPool(std::span<const Bucket> buckets) {
    for (const Bucket& b : buckets) sizes_asc_.push_back(b.Capacity);
    std::sort(sizes_asc_.begin(), sizes_asc_.end());
    max_capacity_ = sizes_asc_.empty() ? 0 : sizes_asc_.back();
    for (size_t i = 0; i < sizes_asc_.size(); ++i) buckets_.push_back(NewPool<T>());
  }

  void Init(SizedPoolAllocator<T> alloc) {
    alloc_ = std::move(alloc);
    for (size_t i = 0; i < buckets_.size(); ++i) {
      int capacity = sizes_asc_[i];
      buckets_[i]->Init([alloc = alloc_, capacity] { return alloc(capacity); });
    }
  }

  T Get(int capacity) {
    for (size_t i = 0; i < sizes_asc_.size(); ++i) {
      if (sizes_asc_[i] >= capacity) return buckets_[i]->Get();
    }
    return alloc_(capacity);
  }

  void Put(T object, int capacity) {
    if (capacity > max_capacity_) return;
    // The largest bucket whose capacity the object covers.
    for (size_t i = sizes_asc_.size(); i-- > 0;) {
      if (sizes_asc_[i] <= capacity) {
        buckets_[i]->Put(std::move(object));
        return;
      }
    }
  }

  // Which bucket serves a Get or takes a Put; -1 for none. For tests and diagnostics.
  int GetBucketIndex(int capacity) const {
    for (size_t i = 0; i < sizes_asc_.size(); ++i) {
      if (sizes_asc_[i] >= capacity) return static_cast<int>(i);
    }
    return -1;
  }
  int PutBucketIndex(int capacity) const {
    if (capacity > max_capacity_) return -1;
    for (size_t i = sizes_asc_.size(); i-- > 0;) {
      if (sizes_asc_[i] <= capacity) return static_cast<int>(i);
    }
    return -1;
  }
  const std::vector<int>& SizesAsc() const { return sizes_asc_; }
  int MaxCapacity() const { return max_capacity_; }

 private:
  std::vector<int> sizes_asc_;
  int max_capacity_ = 0;
  std::vector<std::unique_ptr<Pool<T>>> buckets_;
  SizedPoolAllocator<T> alloc_;
};

template <class T>
std::unique_ptr<SizedPool<T>> NewSizedPool(std::span<const Bucket> buckets) {
  return std::make_unique<SizedPool<T>>(buckets);
}

template <class T>
std::unique_ptr<SizedPool<T>> NewSizedPoolWithAllocator(std::span<const Bucket> buckets, SizedPoolAllocator<T> alloc) {
  auto p = NewSizedPool<T>(buckets);
  p->Init(std::move(alloc));
  return p;
}

}  // namespace quorv::pool

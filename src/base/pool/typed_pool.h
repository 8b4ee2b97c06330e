#pragma once

#include <memory>
#include <utility>

#include "base/pool/free_list.h"
#include "base/pool/pool.h"

namespace quorv::pool {

// The minimal typed wrapper over a free list: made with its allocator, no separate initialisation, no guard.
template <class T>
class TypedPool {
 public:
  explicit TypedPool(Allocator<T> alloc, size_t max_idle = FreeList<T>::kDefaultMaxIdle)
      : pool_(std::move(alloc), max_idle) {}

  // An idle object, or a new one from the allocator.
  T Get() { return pool_.Get(); }
  void Put(T object) { pool_.Put(std::move(object)); }
  size_t IdleCount() const { return pool_.IdleCount(); }

 private:
  FreeList<T> pool_;
};

template <class T>
std::unique_ptr<TypedPool<T>> NewTypedPoolWithAllocator(Allocator<T> alloc,
                                                        size_t max_idle = FreeList<T>::kDefaultMaxIdle) {
  return std::make_unique<TypedPool<T>>(std::move(alloc), max_idle);
}

}  // namespace quorv::pool

#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "base/pool/free_list.h"
#include "base/pool/misuse.h"

namespace quorv::pool {

// Makes a new object for a pool.
template <class T>
using Allocator = std::function<T()>;

// The pool interface that fixed-size and dynamic pools share.
template <class T>
class ObjectPool {
 public:
  virtual ~ObjectPool() = default;
  virtual T Get() = 0;
  virtual void Init(Allocator<T> alloc) = 0;
  virtual void Put(T object) = 0;
};

// The typed pool over an unbounded free list: created uninitialised and initialised once. A second Init, or a Get
// that finds no idle object before Init, ends the process.
template <class T>
class Pool final : public ObjectPool<T> {
 public:
  Pool() = default;
  explicit Pool(size_t max_idle) : pool_(nullptr, max_idle) {}

  void Init(Allocator<T> alloc) override {
    if (initialized_.exchange(true, std::memory_order_acq_rel)) FatalMisuse(ErrPoolAlreadyInitialized().Message());
    pool_.SetAllocator(std::move(alloc));
  }

  T Get() override {
    T out{};
    if (pool_.TryGet(out)) return out;
    if (!initialized_.load(std::memory_order_acquire)) FatalMisuse(ErrPoolAccessBeforeInitialized().Message());
    out = pool_.Get();
    if constexpr (requires { static_cast<bool>(out); }) {
      if (!static_cast<bool>(out)) FatalMisuse("object pool allocator returned no object");
    }
    return out;
  }

  void Put(T object) override { pool_.Put(std::move(object)); }

  size_t IdleCount() const { return pool_.IdleCount(); }

 private:
  FreeList<T> pool_;
  std::atomic<bool> initialized_{false};
};

template <class T>
std::unique_ptr<Pool<T>> NewPool(size_t max_idle = FreeList<T>::kDefaultMaxIdle) {
  return std::make_unique<Pool<T>>(max_idle);
}

template <class T>
std::unique_ptr<Pool<T>> NewPoolWithAllocator(Allocator<T> alloc) {
  auto p = NewPool<T>();
  p->Init(std::move(alloc));
  return p;
}

}  // namespace quorv::pool

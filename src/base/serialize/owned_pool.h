#pragma once

#include <memory>
#include <optional>

#include "base/pool/object_pool.h"

namespace quorv::serialize {

// A pool of heap objects that know the pool that made them (T(opts, Self*)): Get hands one out, Put takes it back
// and may delete it. Must outlive every object it hands out.
template <class T, class Opts, class Self>
class OwnedPool {
 public:
  explicit OwnedPool(Opts opts, const std::optional<pool::ObjectPoolOptions>& pool_opts = std::nullopt)
      : opts_(std::move(opts)), pool_(pool::NewObjectPool<std::unique_ptr<T>>(pool_opts)) {}

  void Init() {
    pool_->Init([this] { return std::make_unique<T>(opts_, static_cast<Self*>(this)); });
  }
  T* Get() { return pool_->Get().release(); }
  void Put(T* v) { pool_->Put(std::unique_ptr<T>(v)); }

 private:
  Opts opts_;
  std::unique_ptr<pool::ObjectPool<std::unique_ptr<T>>> pool_;
};

}  // namespace quorv::serialize

#pragma once

#include <memory>
#include <optional>

#include "base/ident/types.h"
#include "base/pool/checked_bytes.h"
#include "base/pool/options.h"

namespace quorv::ident {

inline constexpr int defaultCapacityOptions = 16;
inline constexpr int defaultMaxCapacityOptions = 32;

// Unset options take the defaults: dynamic object pools, tag lists of capacity 16 kept up to capacity 32.
struct PoolOptions {
  std::optional<pool::ObjectPoolOptions> IDPoolOptions;
  std::optional<pool::ObjectPoolOptions> TagsPoolOptions;
  std::optional<pool::ObjectPoolOptions> TagsIteratorPoolOptions;
  int TagsCapacity = 0;
  int TagsMaxCapacity = 0;
};

// The identifier pool over a checked-bytes pool (initialised). The pool must outlive everything it hands out.
std::unique_ptr<Pool> NewPool(std::shared_ptr<pool::CheckedBytesPool> bytes_pool, PoolOptions opts = {});

}  // namespace quorv::ident

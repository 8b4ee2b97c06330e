#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/ident/types.h"
#include "base/pool/object_pool.h"

namespace quorv::ident {

struct tagArrayPoolOpts {
  pool::ObjectPoolOptions Options;
  int Capacity = 0;
  // Lists that grew past this are not kept; below 1, every list is kept.
  int MaxCapacity = 0;
  std::function<std::vector<Tag>(std::vector<Tag>)> FinalizeFn;
};

// Clears every entry and returns the list with length 0.
std::vector<Tag> defaultTagFinalizerFn(std::vector<Tag> tags);

// A pool of tag lists.
class tagArrayPool {
 public:
  explicit tagArrayPool(tagArrayPoolOpts opts);
  void Init();
  std::vector<Tag> Get() { return pool_->Get(); }
  void Put(std::vector<Tag> tags);

 private:
  tagArrayPoolOpts opts_;
  std::unique_ptr<pool::ObjectPool<std::vector<Tag>>> pool_;
};

}  // namespace quorv::ident

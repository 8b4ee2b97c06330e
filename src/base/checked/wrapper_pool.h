#pragma once

#include <memory>
#include <span>

#include "base/checked/bytes.h"
#include "base/pool/object_pool.h"
#include "base/pool/options.h"

namespace quorv::checked {

// A pool of checked-bytes wrappers that can be pointed at any byte array without copying it, so decoders can lend
// out views of a record without making an object per view.
class CheckedBytesWrapperPool {
 public:
  virtual ~CheckedBytesWrapperPool() = default;
  // A wrapper over the array (borrowed), with count 0. The caller takes its reference with IncRef and gives the
  // wrapper back with DecRef and Finalize.
  virtual Bytes* Get(std::span<const uint8_t> b) = 0;
  virtual void Init() = 0;
};

// The pool must outlive every wrapper it hands out.
std::unique_ptr<CheckedBytesWrapperPool> NewCheckedBytesWrapperPool(const pool::ObjectPoolOptions& opts);

}  // namespace quorv::checked

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/checked/bytes.h"
#include "base/pool/sized.h"

namespace quorv::pool {

// A pool of checked byte arrays bucketed by capacity. An array goes back by itself when its holder finalises it
// after the last DecRef; the pool must outlive every array it hands out.
class CheckedBytesPool {
 public:
  virtual ~CheckedBytesPool() = default;
  // An empty array of at least the capacity, with count 0.
  virtual checked::Bytes* Get(int capacity) = 0;
  virtual void Init() = 0;
};

// A pool of plain byte slices, declared for the decoders of the store's record format.
class BytesPool {
 public:
  virtual ~BytesPool() = default;
  virtual std::vector<uint8_t> Get(int capacity) = 0;
  virtual void Init() = 0;
  virtual void Put(std::vector<uint8_t> b) = 0;
};

// Over the store's default buckets; call Init before use.
std::unique_ptr<CheckedBytesPool> NewCheckedBytesPool();
std::unique_ptr<CheckedBytesPool> NewCheckedBytesPoolWithBuckets(std::span<const Bucket> buckets);

}  // namespace quorv::pool

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/pool/sized.h"

namespace quorv::pool {

// A pooled byte slice.
struct Bytes {
  std::vector<uint8_t> B;
};

// 30 capacities from 8 bytes to 256 KiB, offered to callers of the library.
const std::vector<Bucket>& DefaultBytesBuckets();
// 16 bytes to 4 KiB in powers of two: the buckets of the store's checked-bytes pool.
const std::vector<Bucket>& DefaultStoreBytesBuckets();

// A sized pool of byte slices: Get hands out an empty slice of at least the asked capacity.
class SizedBytes {
 public:
  explicit SizedBytes(std::span<const Bucket> buckets);

  Bytes Get(int capacity) { return pool_.Get(capacity); }
  // Empties the slice and keeps its array for the bucket it fits.
  void Put(Bytes b) {
    b.B.clear();
    int capacity = static_cast<int>(b.B.capacity());
    pool_.Put(std::move(b), capacity);
  }

 private:
  SizedPool<Bytes> pool_;
};

std::unique_ptr<SizedBytes> NewSizedBytesPool(std::span<const Bucket> buckets);

}  // namespace quorv::pool

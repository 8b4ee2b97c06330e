/*
 * Hands out byte arrays from size buckets and takes them back for reuse. A get picks the smallest
 * bucket that fits and sets the length; the array carries its bucket's id, the index plus one, by
 * which a put finds the way back. Sizes above the largest bucket bypass the pools and are freed on
 * return.
 */
#include "base/proto/payload_pool.h"

#include <algorithm>
#include <cstring>

namespace quorv::proto {

namespace {
constexpr size_t kIdleBytesPerBucket = 8 << 20;
constexpr size_t kMinIdlePerBucket = 4;
}  // namespace

PayloadBytes::PayloadBytes(size_t len, size_t cap, int pool_id)
    : data_(std::make_unique<uint8_t[]>(cap)), len_(std::min(len, cap)), cap_(cap), pool_id_(pool_id) {}

Pool::Pool() : buckets_(payloadBytesPoolBuckets.begin(), payloadBytesPoolBuckets.end()) {
  // BucketFor searches the constant table while the pools follow this sorted copy, so their
  // indexes agree only as long as the table itself is ascending.
  std::sort(buckets_.begin(), buckets_.end());
  bytes_pools_.reserve(buckets_.size());
  for (size_t i = 0; i < buckets_.size(); ++i) {
    size_t size = buckets_[i];
    int id = static_cast<int>(i) + 1;
    // For 256-byte arrays the division gives 32,768, cut to 1,024; for 2 MiB arrays it gives
    // exactly 4.
    size_t max_idle = std::clamp<size_t>(kIdleBytesPerBucket / size, kMinIdlePerBucket, 1024);
    bytes_pools_.push_back(
        pool::NewTypedPoolWithAllocator<PayloadBytes>([size, id] { return PayloadBytes(size, size, id); }, max_idle));
  }
}

int Pool::BucketFor(int64_t wanted) {
  if (wanted < 0) wanted = 0;
  auto it = std::lower_bound(payloadBytesPoolBuckets.begin(), payloadBytesPoolBuckets.end(),
                             static_cast<uint64_t>(wanted), [](uint32_t bucket, uint64_t w) { return bucket < w; });
  if (it == payloadBytesPoolBuckets.end()) return -1;
  return static_cast<int>(it - payloadBytesPoolBuckets.begin());
}

PayloadBytes Pool::PayloadBytesPoolGet(int64_t wanted) {
  if (wanted < 0) wanted = 0;
  int idx = BucketFor(wanted);
  if (idx < 0) return PayloadBytes(static_cast<size_t>(wanted), static_cast<size_t>(wanted), poolIDInvalid);
  PayloadBytes b = bytes_pools_[idx]->Get();
  // A reused array still has the length its last user set.
  b.SetLen(static_cast<size_t>(wanted));
  return b;
}

void Pool::PayloadBytesPoolPut(PayloadBytes b) {
  // An unpooled array has id 0, which becomes -1 and is dropped by the next check; b then frees
  // its memory on return.
  int idx = b.PoolID() - 1;
  if (idx < 0 || static_cast<size_t>(idx) >= bytes_pools_.size()) return;
  // Only an array of the bucket's own size goes back, so a bucket never hands out one that is too small.
  if (b.Cap() != buckets_[idx]) return;
  bytes_pools_[idx]->Put(std::move(b));
}

}  // namespace quorv::proto

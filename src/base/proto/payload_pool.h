#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/pool/typed_pool.h"

namespace quorv::proto {

// poolID of an array that no bucket made.
inline constexpr int poolIDInvalid = 0;

// The 27 bucket sizes of the payload byte pool, ascending: powers of two from 256 B to 16 KiB, then steps of at most
// 1.5x up to 2 MiB. 786,432 is MaxWriteRequestMessage; 925,696 is the first multiple of 8 KiB above the largest snappy
// output for an input of that size.
inline constexpr std::array<uint32_t, 27> payloadBytesPoolBuckets = {
    256,    512,    1024,   2048,   4096,   8192,   16384,  24576,  32768,  49152,   65536,   98304,   131072, 196608,
    262144, 327680, 393216, 458752, 524288, 589824, 622592, 786432, 925696, 1048576, 1310720, 1572864, 2097152};

// A byte array handed out by the payload pool. Its length is what was asked for; its capacity is the bucket's size
// for a pooled array. Move-only: one owner at a time, which puts it back exactly once.
class PayloadBytes {
 public:
  PayloadBytes() = default;
  // A zero-filled array of capacity cap whose first len bytes are the value.
  PayloadBytes(size_t len, size_t cap, int pool_id);
  PayloadBytes(PayloadBytes&&) noexcept = default;
  PayloadBytes& operator=(PayloadBytes&&) noexcept = default;

  // The value: the first Len() bytes. A reused array holds what its last user left there.
  std::span<uint8_t> Value() { return {data_.get(), len_}; }
  std::span<const uint8_t> Value() const { return {data_.get(), len_}; }
  size_t Len() const { return len_; }
  size_t Cap() const { return cap_; }
  // The whole capacity, for writers that use all of it as output space and then SetLen.
  std::span<uint8_t> Full() { return {data_.get(), cap_}; }
  // n must not exceed Cap(); larger values are cut to it.
  void SetLen(size_t n) { len_ = n < cap_ ? n : cap_; }
  int PoolID() const { return pool_id_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t len_ = 0;
  size_t cap_ = 0;
  int pool_id_ = poolIDInvalid;
};

// Byte arrays of up to 2 MiB in 27 size buckets, for payload copies and compression outputs that travel to a task of
// their own. Safe for concurrent use; never waits. Each bucket keeps a bounded number of idle arrays (about 8 MiB of
// them, at least 4 arrays), and lets go of any above that.
class Pool {
 public:
  Pool();

  // An array of the wanted length from the smallest bucket that holds it; its bytes are not cleared. Above 2 MiB, a
  // new zero-filled array that no bucket made.
  PayloadBytes PayloadBytesPoolGet(int64_t wanted);
  // Back to its bucket; an array that no bucket made is released.
  void PayloadBytesPoolPut(PayloadBytes b);

  // The bucket index (poolID - 1) that serves a wanted size, or -1 above the largest.
  static int BucketFor(int64_t wanted);

 private:
  std::vector<uint32_t> buckets_;
  std::vector<std::unique_ptr<pool::TypedPool<PayloadBytes>>> bytes_pools_;
};

inline std::unique_ptr<Pool> NewPool() { return std::make_unique<Pool>(); }

}  // namespace quorv::proto

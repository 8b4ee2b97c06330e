#include "base/pool/object_pool.h"

namespace quorv::pool::internal {

uint32_t FastRandN(uint32_t n) {
  // xorshift64*, seeded per thread: a sampling draw needs no quality beyond independence from the caller.
  thread_local uint64_t x = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&x);
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return static_cast<uint32_t>(((x * 0x2545F4914F6CDD1Dull) >> 32) % n);
}

}  // namespace quorv::pool::internal

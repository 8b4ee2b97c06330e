/*
 * Supplies two ready-made lists of bucket capacities and builds byte pools over whichever buckets
 * the caller passes.
 */
#include "base/pool/bytes.h"

namespace quorv::pool {

const std::vector<Bucket>& DefaultBytesBuckets() {
  // Built on the first call and then shared by reference; the language makes this initialization
  // safe when several threads arrive together.
  static const std::vector<Bucket> buckets = [] {
    const int caps[] = {8,    16,   24,    32,    48,    64,    128,   192,    256,    320,
                        384,  512,  640,   768,   896,   1024,  1280,  1536,   2048,   3072,
                        4096, 8192, 16384, 32768, 40960, 65536, 98304, 131072, 196608, 262144};
    return NewCapacityBuckets(caps);
  }();
  return buckets;
}

const std::vector<Bucket>& DefaultStoreBytesBuckets() {
  static const std::vector<Bucket> buckets = [] {
    const int caps[] = {16, 32, 64, 128, 256, 512, 1024, 2048, 4096};
    return NewCapacityBuckets(caps);
  }();
  return buckets;
}

SizedBytes::SizedBytes(std::span<const Bucket> buckets) : pool_(buckets) {
  pool_.Init([](int capacity) {
    Bytes b;
    // Reserves without resizing, so a slice made for 4096 has size 0 and room for at least 4096
    // bytes.
    b.B.reserve(static_cast<size_t>(capacity));
    return b;
  });
}

std::unique_ptr<SizedBytes> NewSizedBytesPool(std::span<const Bucket> buckets) {
  return std::make_unique<SizedBytes>(buckets);
}

}  // namespace quorv::pool

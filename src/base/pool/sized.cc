/*
 * Turns a list of capacities into buckets, keeping their order and any duplicates.
 */
#include "base/pool/sized.h"

namespace quorv::pool {

std::vector<Bucket> NewCapacityBuckets(std::span<const int> capacities) {
  std::vector<Bucket> out;
  out.reserve(capacities.size());
  for (int c : capacities) out.push_back(Bucket{c});
  return out;
}

}  // namespace quorv::pool

/*
 * Provides the seeded string hash and its shared instance.
 */
#include "base/maps/hash.h"

#include <xxhash.h>

#include <random>

namespace quorv::maps {

uint64_t Seed() {
  // Static initialization runs once even when threads race here, so all callers get one seed; a
  // changed seed would make stored hashes useless.
  static const uint64_t seed = [] {
    std::random_device rd;
    uint64_t s = 0;
    while (s == 0) s = (uint64_t{rd()} << 32) ^ uint64_t { rd() };
    return s;
  }();
  return seed;
}

uint32_t SeededStringHasher::Hash(std::string_view key) const {
  return static_cast<uint32_t>(XXH64(key.data(), key.size(), Seed()));
}

const SeededStringHasher& StringHasher() {
  static const SeededStringHasher hasher;
  return hasher;
}

}  // namespace quorv::maps

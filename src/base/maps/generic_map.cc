/*
 * Supplies the hash, equality and copy functions that let the map handle byte-string and integer
 * keys, with no finalizer in either set.
 */
#include "base/maps/generic_map.h"

#include <xxhash.h>

namespace quorv::maps {

MapOptions<BytesKey> BytesKeyMapOptions() {
  return MapOptions<BytesKey>{
      .hash = [](const BytesKey& k) -> MapHash { return XXH64(k.view().data(), k.view().size(), 0); },
      .equals = [](const BytesKey& a, const BytesKey& b) { return a.view() == b.view(); },
      .copy = [](const BytesKey& k) { return BytesKey::Copy(k.view()); },
      .finalize = nullptr,
      .initial_size = 0,
  };
}

MapOptions<uint64_t> Uint64KeyMapOptions() {
  // Distinct keys have distinct hashes here, so probing never displaces one: key 42 sits at slot
  // 42.
  return MapOptions<uint64_t>{
      .hash = [](const uint64_t& k) -> MapHash { return k; },
      .equals = [](const uint64_t& a, const uint64_t& b) { return a == b; },
      .copy = [](const uint64_t& k) { return k; },
      .finalize = nullptr,
      .initial_size = 0,
  };
}

}  // namespace quorv::maps

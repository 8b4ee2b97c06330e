#pragma once

#include <absl/container/flat_hash_map.h>

#include <string>
#include <vector>

#include "base/maps/hash.h"
#include "base/maps/immutable_map.h"

namespace quorv::maps {

// An immutable copy of src under StringHasher; an empty source gives an empty map, never an absent one.
template <class V>
ImmutableMapPtr<V> CopyToImmutableStringMap(const absl::flat_hash_map<std::string, V>& src) {
  ImmutableMapBuilder<V> b(&StringHasher());
  for (const auto& [k, v] : src) b.Set(k, v);
  return b.Map();
}

// An ordinary copy of src; an absent source gives an empty map.
template <class V>
absl::flat_hash_map<std::string, V> CopyFromImmutableStringMap(const ImmutableMapPtr<V>& src) {
  absl::flat_hash_map<std::string, V> out;
  if (!src) return out;
  out.reserve(static_cast<size_t>(src->Len()));
  src->Range([&](std::string_view k, const V& v) {
    out.emplace(std::string(k), v);
    return true;
  });
  return out;
}

// A builder under StringHasher already holding every entry of src (when given), for the caller to extend.
template <class V>
ImmutableMapBuilder<V> SeedBuilderWithImmutableStringMap(const ImmutableMapPtr<V>& src) {
  ImmutableMapBuilder<V> b(&StringHasher());
  if (src) {
    src->Range([&](std::string_view k, const V& v) {
      b.Set(k, v);
      return true;
    });
  }
  return b;
}

// A copy of an ordinary map, sized for its entries.
template <class M>
M Copy(const M& src) {
  M out;
  out.reserve(src.size());
  for (const auto& [k, v] : src) out.emplace(k, v);
  return out;
}

// The keys of an ordinary map, in no fixed order.
template <class M>
std::vector<typename M::key_type> Keys(const M& src) {
  std::vector<typename M::key_type> out;
  out.reserve(src.size());
  for (const auto& [k, v] : src) out.push_back(k);
  return out;
}

}  // namespace quorv::maps

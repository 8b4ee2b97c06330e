#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/maps/hash.h"

namespace quorv::maps {

template <class V>
class ImmutableMapBuilder;

// A string-keyed map that never changes once built. Maps are shared by reference (ImmutableMapPtr), so a map
// handed out can be read by any number of tasks without a lock.
template <class V>
class ImmutableMap {
 public:
  // The value of key, or nullptr.
  const V* Get(std::string_view key) const {
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : &it->second;
  }

  int64_t Len() const { return static_cast<int64_t>(table_.size()); }

  // Calls visitor(key, value) for every entry once, in no promised order, until it returns false.
  template <class F>
  void Range(F&& visitor) const {
    for (const auto& [k, v] : table_) {
      if (!visitor(std::string_view(k), v)) return;
    }
  }

  const Hasher* hasher() const { return table_.hash_function().hasher; }

 private:
  friend class ImmutableMapBuilder<V>;

  struct HashAdapter {
    using is_transparent = void;
    const Hasher* hasher;
    size_t operator()(std::string_view s) const { return hasher->Hash(s); }
  };
  struct EqAdapter {
    using is_transparent = void;
    const Hasher* hasher;
    bool operator()(std::string_view a, std::string_view b) const { return hasher->Equal(a, b); }
  };
  using Table = absl::flat_hash_map<std::string, V, HashAdapter, EqAdapter>;

  explicit ImmutableMap(const Hasher* hasher) : table_(0, HashAdapter{hasher}, EqAdapter{hasher}) {}

  Table table_;
};

template <class V>
using ImmutableMapPtr = std::shared_ptr<const ImmutableMap<V>>;

// Builds one immutable map from an empty start: Set adds or overrides, Map hands out the finished map once.
template <class V>
class ImmutableMapBuilder {
 public:
  explicit ImmutableMapBuilder(const Hasher* hasher) : map_(new ImmutableMap<V>(hasher)) {}

  // Ignored once the map was handed out.
  void Set(std::string_view key, V value) {
    if (!map_) return;
    auto it = map_->table_.find(key);
    if (it != map_->table_.end()) {
      it->second = std::move(value);
    } else {
      map_->table_.emplace(std::string(key), std::move(value));
    }
  }

  // The finished map; the builder is spent afterwards (a second call gives nullptr).
  ImmutableMapPtr<V> Map() { return ImmutableMapPtr<V>(std::move(map_)); }

 private:
  std::unique_ptr<ImmutableMap<V>> map_;
};

}  // namespace quorv::maps

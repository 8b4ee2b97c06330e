#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/maps/immutable_map.h"

namespace quorv::maps {

// A read-only stack of immutable maps (layers) read as one map, the most recently appended layer winning.
// It holds references to the layers and copies none of their entries, so a view can be reset and refilled per
// target without allocating once its list has grown. A view belongs to one task at a time; its layers may be
// shared freely.
template <class V = std::string>
class View {
 public:
  View() = default;

  // A view of every present layer, in the order given.
  static View NewView(std::initializer_list<ImmutableMapPtr<V>> layers) {
    View v;
    v.maps_.reserve(layers.size());
    for (const auto& l : layers) v.Append(l);
    return v;
  }

  // Makes layer the newest; an absent layer is ignored.
  void Append(ImmutableMapPtr<V> layer) {
    if (!layer) return;
    num_keys_ += layer->Len();
    maps_.push_back(std::move(layer));
  }

  // Drops every layer, keeping the list's room.
  void Reset() {
    maps_.clear();
    num_keys_ = 0;
  }

  View Clone() const { return *this; }

  // The value in the newest layer that has key, or nullptr. Valid while the layer lives.
  const V* Get(std::string_view key) const {
    for (auto it = maps_.rbegin(); it != maps_.rend(); ++it) {
      if (const V* v = (*it)->Get(key)) return v;
    }
    return nullptr;
  }

  // Visits the layers oldest first and every entry of each, until visitor(key, value) returns false. A key
  // in several layers is visited once per layer, the newest last.
  template <class F>
  void ForEach(F&& visitor) const {
    bool go_on = true;
    for (const auto& layer : maps_) {
      layer->Range([&](std::string_view k, const V& v) { return go_on = visitor(k, v); });
      if (!go_on) return;
    }
  }

  // A new map agreeing with Get for every key.
  absl::flat_hash_map<std::string, V> ToMutableMap() const {
    absl::flat_hash_map<std::string, V> out;
    out.reserve(static_cast<size_t>(num_keys_));
    ForEach([&](std::string_view k, const V& v) {
      out.insert_or_assign(std::string(k), v);
      return true;
    });
    return out;
  }

  // The sum of the layers' sizes: a key in several layers counts once per layer.
  int64_t NumKeysWithoutDedup() const { return num_keys_; }

 private:
  std::vector<ImmutableMapPtr<V>> maps_;
  int64_t num_keys_ = 0;
};

}  // namespace quorv::maps

#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <functional>
#include <utility>

#include "base/maps/bytes_key.h"

namespace quorv::maps {

// A key's 64-bit hash, and also a slot number of the map's table.
using MapHash = uint64_t;

template <class K>
using HashFn = std::function<MapHash(const K&)>;
template <class K>
using EqualsFn = std::function<bool(const K&, const K&)>;
template <class K>
using CopyFn = std::function<K(const K&)>;
template <class K>
using FinalizeFn = std::function<void(const K&)>;
template <class K, class V>
using FilterFn = std::function<bool(const K&, const V&)>;

// How a Map treats its key type: the map never hashes or compares keys by itself.
template <class K>
struct MapOptions {
  HashFn<K> hash;
  EqualsFn<K> equals;
  // A copy of a caller's key that the map may keep.
  CopyFn<K> copy;
  // Handed every key stored with the finalise flag when its entry leaves the map; may be empty.
  FinalizeFn<K> finalize;
  // Starting-capacity hint; zero or negative means none.
  int64_t initial_size = 0;
};

template <class K>
struct MapKey {
  K key;
  bool finalize = false;
};

struct MapKeyOptions {
  bool copy_key = false;
  bool finalize_key = false;
};

template <class K, class V>
class MapEntry {
 public:
  MapEntry(MapKey<K> key, V value) : key_(std::move(key)), value_(std::move(value)) {}
  const K& Key() const { return key_.key; }
  const V& Value() const { return value_; }
  V& Value() { return value_; }

 private:
  template <class, class>
  friend class Map;
  MapKey<K> key_;
  V value_;
};

// A map for keys the standard containers cannot hash or compare by themselves (byte strings above all).
// Entries sit in a table keyed by a 64-bit slot number: a key's hash picks its first slot and a key whose slot
// holds a different key moves on to the next slot number (linear probing over hash values, wrapping at 2^64).
// Every key lies in an unbroken run of occupied slots starting at its hash, so a probe that meets a free slot
// knows the key is absent.
//
// Not safe for concurrent use: one writer at a time and no reader during a write.
template <class K, class V>
class Map {
 public:
  using Table = absl::flat_hash_map<MapHash, MapEntry<K, V>>;

  explicit Map(MapOptions<K> opts) : opts_(std::move(opts)) {
    if (opts_.initial_size > 0) lookup_.reserve(static_cast<size_t>(opts_.initial_size));
  }

  Map(Map&&) noexcept = default;
  Map& operator=(Map&&) noexcept = default;

  const MapOptions<K>& options() const { return opts_; }

  // The stored value, or nullptr when the key is absent. The pointer is valid until the map next changes.
  V* Get(const K& key) {
    auto it = Probe(key);
    return it.second ? &it.first->second.value_ : nullptr;
  }
  const V* Get(const K& key) const { return const_cast<Map*>(this)->Get(key); }

  bool Contains(const K& key) const { return Get(key) != nullptr; }

  // Inserts or replaces. A new key is stored as a copy, flagged for Finalize exactly when there is one, so the
  // caller may reuse its key buffer afterwards; replacing a value keeps the key first stored.
  void Set(const K& key, V value) {
    const bool finalize = static_cast<bool>(opts_.finalize);
    SetWithOptions(key, std::move(value), MapKeyOptions{.copy_key = true, .finalize_key = finalize});
  }

  // Removes the key's entry if present, then re-places the rest of its probe run so no key becomes unreachable.
  void Delete(const K& key) {
    auto [it, found] = Probe(key);
    if (!found) return;
    MapHash slot = it->first;
    RemoveMapKey(it);
    for (MapHash h = slot + 1;; ++h) {
      auto next = lookup_.find(h);
      if (next == lookup_.end()) break;
      MapHash home = opts_.hash(next->second.key_.key);
      if (home == h) continue;  // already at its first slot: nothing to close
      MapEntry<K, V> moved = std::move(next->second);
      lookup_.erase(next);
      MapHash free_slot = FreeSlotFrom(home);
      lookup_.emplace(free_slot, std::move(moved));
    }
  }

  // Removes every entry, finalising flagged keys.
  void Reset() {
    if (opts_.finalize) {
      for (auto& [slot, entry] : lookup_) {
        if (entry.key_.finalize) opts_.finalize(entry.key_.key);
      }
    }
    lookup_.clear();
  }

  // Swaps in a fresh empty table; the old entries are dropped without Finalize.
  void Reallocate() {
    Table fresh;
    if (opts_.initial_size > 0) fresh.reserve(static_cast<size_t>(opts_.initial_size));
    lookup_.swap(fresh);
  }

  int64_t Len() const { return static_cast<int64_t>(lookup_.size()); }

  // The table itself, for iteration over (slot, entry) pairs in no fixed order. The map must not change while
  // it is iterated.
  const Table& Iter() const { return lookup_; }

  // A map with the same key operations and initial_size = size, holding the entries that pass filter. The
  // clone stores the source's keys as they are (no Copy) and never finalises them.
  Map UnsafeClone(int64_t size, const FilterFn<K, V>& filter) const {
    MapOptions<K> opts = opts_;
    opts.initial_size = size;
    Map clone(std::move(opts));
    for (const auto& [slot, entry] : lookup_) {
      if (filter && !filter(entry.key_.key, entry.value_)) continue;
      clone.SetWithOptions(entry.key_.key, entry.value_, MapKeyOptions{});
    }
    return clone;
  }

  // The insert-or-replace step with the caller's choice of copying and finalising.
  void SetWithOptions(const K& key, V value, MapKeyOptions key_opts) {
    auto [it, found] = Probe(key);
    if (found) {
      it->second.value_ = std::move(value);
      return;
    }
    MapHash slot = FreeSlotFrom(opts_.hash(key));
    lookup_.emplace(slot, MapEntry<K, V>(NewMapKey(key, key_opts), std::move(value)));
  }

 private:
  using Iterator = typename Table::iterator;

  MapKey<K> NewMapKey(const K& key, MapKeyOptions key_opts) const {
    return MapKey<K>{.key = key_opts.copy_key ? opts_.copy(key) : key, .finalize = key_opts.finalize_key};
  }

  // The entry holding key and true, or the end iterator and false.
  std::pair<Iterator, bool> Probe(const K& key) {
    for (MapHash h = opts_.hash(key);; ++h) {
      auto it = lookup_.find(h);
      if (it == lookup_.end()) return {it, false};
      if (opts_.equals(it->second.key_.key, key)) return {it, true};
    }
  }

  MapHash FreeSlotFrom(MapHash h) const {
    while (lookup_.contains(h)) ++h;
    return h;
  }

  void RemoveMapKey(Iterator it) {
    MapKey<K> key = std::move(it->second.key_);
    lookup_.erase(it);
    if (key.finalize && opts_.finalize) opts_.finalize(key.key);
  }

  MapOptions<K> opts_;
  Table lookup_;
};

template <class K, class V>
Map<K, V> NewMap(MapOptions<K> opts) {
  return Map<K, V>(std::move(opts));
}

// Byte-string keys: xxHash64 (seed 0) of the bytes, byte equality, Copy into owned storage.
MapOptions<BytesKey> BytesKeyMapOptions();
// Unsigned 64-bit keys: the key is its own hash.
MapOptions<uint64_t> Uint64KeyMapOptions();

}  // namespace quorv::maps

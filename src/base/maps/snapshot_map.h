#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/container/flat_hash_map.h>
#include <absl/synchronization/mutex.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/maps/maps.h"

namespace quorv::maps {

// A map behind a read-write lock whose Snapshot hands out a copy that later updates do not change. The copy is
// shallow: where V is a reference, the snapshot shares the referenced records, which callers treat as
// read-only. The lock is private and nothing is called out while it is held.
template <class K, class V>
class SnapshotMap {
 public:
  SnapshotMap() = default;

  void Upsert(const K& key, V value) {
    absl::MutexLock l(&mu_);
    inner_.insert_or_assign(key, std::move(value));
  }

  // True when the key was present and is now removed.
  bool Delete(const K& key) {
    absl::MutexLock l(&mu_);
    return inner_.erase(key) > 0;
  }

  std::optional<V> Get(const K& key) const {
    absl::ReaderMutexLock l(&mu_);
    auto it = inner_.find(key);
    if (it == inner_.end()) return std::nullopt;
    return it->second;
  }

  int64_t Len() const {
    absl::ReaderMutexLock l(&mu_);
    return static_cast<int64_t>(inner_.size());
  }

  std::vector<K> Keys() const {
    absl::ReaderMutexLock l(&mu_);
    return maps::Keys(inner_);
  }

  absl::flat_hash_map<K, V> Snapshot() const {
    absl::ReaderMutexLock l(&mu_);
    return Copy(inner_);
  }

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_map<K, V> inner_ ABSL_GUARDED_BY(mu_);
};

template <class K, class V>
std::unique_ptr<SnapshotMap<K, V>> NewSnapshotMap() {
  return std::make_unique<SnapshotMap<K, V>>();
}

}  // namespace quorv::maps

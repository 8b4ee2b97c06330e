#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <absl/synchronization/mutex.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Pending object changes between two passes of the discovery processor: per object only the latest state, a
// deletion kept as a tombstone, so that a burst of events costs one entry and a deletion after an update is not
// lost.
namespace quorv::discovery::kubernetes {

// An object's identity: namespace and name.
struct ObjectName {
  std::string namespace_name;
  std::string name;

  auto operator<=>(const ObjectName&) const = default;
  bool operator==(const ObjectName&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const ObjectName& n) {
    return H::combine(std::move(h), n.namespace_name, n.name);
  }
  // "namespace/name".
  std::string String() const { return namespace_name + "/" + name; }
};

// One pending change. obj is none for a tombstone; gatherer_id is 0 for tombstones and for every kind but pods.
template <class T>
struct NamespacedValue {
  ObjectName name;
  std::shared_ptr<const T> obj;
  bool tombstoned = false;
  int gatherer_id = 0;
};

// Written by every gatherer's workers, drained by the processor's loop. Each operation holds the queue's own lock
// for the map operation only.
template <class T>
class ProcessorUpdateQueue {
 public:
  // Replaces whatever is pending for the name.
  void Upsert(std::string namespace_name, std::string name, std::shared_ptr<const T> obj, int gatherer_id) {
    ObjectName key{std::move(namespace_name), std::move(name)};
    absl::MutexLock l(&mu_);
    NamespacedValue<T> v{key, std::move(obj), false, gatherer_id};
    m_.insert_or_assign(std::move(key), std::move(v));
  }

  // A tombstone, whether or not anything was pending or held under the name.
  void Delete(std::string namespace_name, std::string name) {
    ObjectName key{std::move(namespace_name), std::move(name)};
    absl::MutexLock l(&mu_);
    NamespacedValue<T> v{key, nullptr, true, 0};
    m_.insert_or_assign(std::move(key), std::move(v));
  }

  // Every pending entry, in no order; the queue is empty afterwards and keeps its storage.
  std::vector<NamespacedValue<T>> PopAll() {
    absl::MutexLock l(&mu_);
    std::vector<NamespacedValue<T>> out;
    out.reserve(m_.size());
    for (auto& [k, v] : m_) out.push_back(std::move(v));
    // Erased one by one: clear() may give the storage back, and the next window refills it.
    for (auto it = m_.begin(); it != m_.end();) m_.erase(it++);
    return out;
  }

  // Drops every pending entry for which cond (given a copy) answers true. cond runs under the queue's lock and
  // must not call the queue.
  void RemoveFunc(const std::function<bool(NamespacedValue<T>)>& cond) {
    absl::MutexLock l(&mu_);
    absl::erase_if(m_, [&](const auto& kv) { return cond(kv.second); });
  }

  size_t Len() const {
    absl::MutexLock l(&mu_);
    return m_.size();
  }

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_map<ObjectName, NamespacedValue<T>> m_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::discovery::kubernetes

#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace quorv::set {

// An unordered set of comparable elements. Not safe for concurrent changes: a set belongs to one task at a
// time, or is only read once filled.
template <class T>
class Set {
 public:
  virtual ~Set() = default;
  virtual void Add(const T& elem) = 0;
  virtual void AddAll(std::span<const T> elems) = 0;
  virtual void Clear() = 0;
  virtual std::vector<T> Elements() const = 0;
  virtual bool Has(const T& elem) const = 0;
  // Visits every element once, in no fixed order, until visitor returns false.
  virtual void Iterate(const std::function<bool(const T&)>& visitor) const = 0;
  virtual int64_t Len() const = 0;
  virtual void Remove(const T& elem) = 0;
  virtual void RemoveAll(std::span<const T> elems) = 0;

  void AddAll(std::initializer_list<T> elems) { AddAll(std::span<const T>(elems.begin(), elems.size())); }
  void RemoveAll(std::initializer_list<T> elems) { RemoveAll(std::span<const T>(elems.begin(), elems.size())); }
};

// A set over a hash table. A MapSet value refers to its table: copies of the value share the same elements.
template <class T>
class MapSet final : public Set<T> {
 public:
  MapSet() : elems_(std::make_shared<absl::flat_hash_set<T>>()) {}

  static MapSet New(std::span<const T> elems) {
    MapSet s;
    s.elems_->reserve(elems.size());
    s.elems_->insert(elems.begin(), elems.end());
    return s;
  }
  static MapSet New(std::initializer_list<T> elems = {}) {
    return New(std::span<const T>(elems.begin(), elems.size()));
  }

  using Set<T>::AddAll;
  using Set<T>::RemoveAll;

  void Add(const T& elem) override { elems_->insert(elem); }
  void AddAll(std::span<const T> elems) override {
    for (const T& e : elems) Add(e);
  }
  void Clear() override { elems_->clear(); }
  std::vector<T> Elements() const override { return std::vector<T>(elems_->begin(), elems_->end()); }
  bool Has(const T& elem) const override { return elems_->contains(elem); }
  void Iterate(const std::function<bool(const T&)>& visitor) const override {
    for (const T& e : *elems_) {
      if (!visitor(e)) return;
    }
  }
  int64_t Len() const override { return static_cast<int64_t>(elems_->size()); }
  void Remove(const T& elem) override { elems_->erase(elem); }
  void RemoveAll(std::span<const T> elems) override {
    for (const T& e : elems) Remove(e);
  }

  // The symmetric difference: the elements in exactly one of the two sets. Neither operand changes.
  MapSet Diff(const MapSet& other) const {
    MapSet out;
    for (const T& e : *elems_) {
      if (!other.Has(e)) out.Add(e);
    }
    for (const T& e : *other.elems_) {
      if (!Has(e)) out.Add(e);
    }
    return out;
  }

 private:
  std::shared_ptr<absl::flat_hash_set<T>> elems_;
};

template <class T>
MapSet<T> New(std::initializer_list<T> elems = {}) {
  return MapSet<T>::New(elems);
}

}  // namespace quorv::set

/*
 * Records reported metrics in memory so that a test can read them back by key. Scopes derived from
 * one another share a single store and differ only in prefix and tags, so a value reported through
 * a nested scope can be read from the root. Counters and gauges write straight to atomics held in
 * that store.
 */
#pragma once

#include <absl/synchronization/mutex.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "base/metrics/scope.h"

namespace quorv::metrics::testing {

// A scope that records what is reported, keyed by "name{tag=value,...}" with the sub-scope names joined by
// '.' (for example "lru-cache.accesses{status=hit}"). The values of a key not reported are -1.
class FakeScope final : public Scope {
 public:
  // The mutex guards the two maps, not the numbers in them: those are atomics, updated without the
  // lock.
  struct Store {
    absl::Mutex mu;
    std::map<std::string, std::shared_ptr<std::atomic<int64_t>>> counters ABSL_GUARDED_BY(mu);
    std::map<std::string, std::shared_ptr<std::atomic<double>>> gauges ABSL_GUARDED_BY(mu);
  };

  FakeScope() : store_(std::make_shared<Store>()) {}

  std::shared_ptr<Scope> SubScope(std::string_view name) override {
    // The dot is added here, so the prefix is ready for the next name: lru-cache becomes
    // "lru-cache." and accesses under it gives lru-cache.accesses.
    return std::make_shared<FakeScope>(store_, prefix_ + std::string(name) + ".", tags_);
  }
  std::shared_ptr<Scope> Tagged(const std::map<std::string, std::string>& tags) override {
    // Merges into a copy, so this scope's own tags stay as they were.
    auto merged = tags_;
    for (const auto& [k, v] : tags) merged[k] = v;
    return std::make_shared<FakeScope>(store_, prefix_, merged);
  }
  std::shared_ptr<metrics::Counter> Counter(std::string_view name) override {
    absl::MutexLock l(&store_->mu);
    auto& slot = store_->counters[Key(name)];
    // Created at 0 on the first request, so a counter that was asked for but never incremented
    // reads 0, not -1. Later requests for the same key reuse the atomic and add to the same total.
    if (!slot) slot = std::make_shared<std::atomic<int64_t>>(0);
    return std::make_shared<FakeCounter>(slot);
  }
  std::shared_ptr<metrics::Gauge> Gauge(std::string_view name) override {
    absl::MutexLock l(&store_->mu);
    auto& slot = store_->gauges[Key(name)];
    if (!slot) slot = std::make_shared<std::atomic<double>>(0);
    return std::make_shared<FakeGauge>(slot);
  }

  int64_t CounterValue(const std::string& key) const {
    absl::MutexLock l(&store_->mu);
    auto it = store_->counters.find(key);
    return it == store_->counters.end() ? -1 : it->second->load();
  }
  double GaugeValue(const std::string& key) const {
    absl::MutexLock l(&store_->mu);
    auto it = store_->gauges.find(key);
    // A gauge last set to -1 reads the same as one that was never asked for.
    return it == store_->gauges.end() ? -1 : it->second->load();
  }

  // Public because make_shared, which builds the derived scopes, cannot reach a private
  // constructor.
  FakeScope(std::shared_ptr<Store> store, std::string prefix, std::map<std::string, std::string> tags)
      : store_(std::move(store)), prefix_(std::move(prefix)), tags_(std::move(tags)) {}

 private:
  class FakeCounter final : public metrics::Counter {
   public:
    explicit FakeCounter(std::shared_ptr<std::atomic<int64_t>> v) : v_(std::move(v)) {}
    void Inc(int64_t d) override { v_->fetch_add(d); }

   private:
    // Shared with the store, so the counter stays usable after the scopes are gone.
    std::shared_ptr<std::atomic<int64_t>> v_;
  };
  class FakeGauge final : public metrics::Gauge {
   public:
    explicit FakeGauge(std::shared_ptr<std::atomic<double>> v) : v_(std::move(v)) {}
    void Update(double d) override { v_->store(d); }

   private:
    std::shared_ptr<std::atomic<double>> v_;
  };

  std::string Key(std::string_view name) const {
    std::string k = prefix_ + std::string(name);
    if (!tags_.empty()) {
      k += '{';
      bool first = true;
      // The map iterates in key order, so the order of tagging does not matter: adding b=2 and
      // then a=1 gives {a=1,b=2}.
      for (const auto& [tk, tv] : tags_) {
        if (!first) k += ',';
        first = false;
        k += tk + "=" + tv;
      }
      k += '}';
    }
    return k;
  }

  std::shared_ptr<Store> store_;
  std::string prefix_;
  std::map<std::string, std::string> tags_;
};

}  // namespace quorv::metrics::testing

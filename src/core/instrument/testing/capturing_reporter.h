/*
 * Hands out counter, gauge, timer and histogram handles that write each reported value back into
 * maps of the reporter, keyed by name and tags. Creating a handle also logs its key, so tests can
 * count allocations. One mutex guards all of this state, and the query methods return copies, so a
 * test may read while a scope is still reporting from another thread.
 */
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/instrument/scope/reporter.h"

// A reporter that remembers what it was given, for tests of scopes and the reporters built on them.
namespace quorv::instrument::testing {

class CapturingReporter final : public scope::CachedStatsReporter {
 public:
  // The defaulted comparison orders by name, then by tags, which is what lets it serve as a map
  // key. A query must therefore give the exact tag set: a counter reported with env=prod is not
  // found by its name alone.
  struct Key {
    std::string name;
    scope::Tags tags;
    auto operator<=>(const Key&) const = default;
  };

  // The handle keeps a plain pointer to this reporter and does not own it, so the reporter has to
  // outlive every handle it gives out.
  std::shared_ptr<scope::CachedCounter> AllocateCounter(const std::string& name, const scope::Tags& tags) override {
    return std::make_shared<Counter>(this, Key{name, tags});
  }
  std::shared_ptr<scope::CachedGauge> AllocateGauge(const std::string& name, const scope::Tags& tags) override {
    return std::make_shared<Gauge>(this, Key{name, tags});
  }
  std::shared_ptr<scope::CachedTimer> AllocateTimer(const std::string& name, const scope::Tags& tags) override {
    return std::make_shared<Timer>(this, Key{name, tags});
  }
  // The buckets are ignored: histograms keep the raw values, so tests compare exact numbers and
  // not bucket counts.
  std::shared_ptr<scope::CachedHistogram> AllocateHistogram(const std::string& name, const scope::Tags& tags,
                                                            const scope::Buckets&) override {
    return std::make_shared<Histogram>(this, Key{name, tags});
  }
  void Flush() override {
    absl::MutexLock l(&mu_);
    ++flushes_;
  }

  // Sum of the counts reported for a counter; the last value of a gauge; the values of a timer or histogram.
  int64_t CounterTotal(const std::string& name, const scope::Tags& tags = {}) const {
    absl::MutexLock l(&mu_);
    // Looking up with find leaves the map unchanged. A counter that never reported reads as 0, the
    // same as one whose reports add up to 0.
    auto it = counters_.find({name, tags});
    return it == counters_.end() ? 0 : it->second;
  }
  // Gives the separate reports in order of arrival, so a test can tell 2 then 5 from a single 7.
  std::vector<int64_t> CounterReports(const std::string& name, const scope::Tags& tags = {}) const {
    absl::MutexLock l(&mu_);
    auto it = counter_reports_.find({name, tags});
    return it == counter_reports_.end() ? std::vector<int64_t>{} : it->second;
  }
  // Returns every value reported for the gauge, oldest first; the current one is at the back.
  std::vector<double> GaugeReports(const std::string& name, const scope::Tags& tags = {}) const {
    absl::MutexLock l(&mu_);
    auto it = gauges_.find({name, tags});
    return it == gauges_.end() ? std::vector<double>{} : it->second;
  }
  std::vector<scope::Duration> TimerValues(const std::string& name, const scope::Tags& tags = {}) const {
    absl::MutexLock l(&mu_);
    auto it = timers_.find({name, tags});
    return it == timers_.end() ? std::vector<scope::Duration>{} : it->second;
  }
  std::vector<double> HistogramValues(const std::string& name, const scope::Tags& tags = {}) const {
    absl::MutexLock l(&mu_);
    auto it = histograms_.find({name, tags});
    return it == histograms_.end() ? std::vector<double>{} : it->second;
  }
  // Every name and tag set allocated, of any kind.
  std::vector<Key> Allocated() const {
    absl::MutexLock l(&mu_);
    return allocated_;
  }
  int Flushes() const {
    absl::MutexLock l(&mu_);
    return flushes_;
  }

 private:
  struct Counter final : scope::CachedCounter {
    // The parameter k has been moved from by the time the body runs, so the key must be read from
    // the member through this->k.
    Counter(CapturingReporter* r, Key k) : r(r), k(std::move(k)) { r->Note(this->k); }
    void ReportCount(int64_t d) override {
      absl::MutexLock l(&r->mu_);
      // A new key starts at 0. Total and list change under the same lock, so they agree whenever
      // no report is in progress.
      r->counters_[k] += d;
      r->counter_reports_[k].push_back(d);
    }
    CapturingReporter* r;
    Key k;
  };
  struct Gauge final : scope::CachedGauge {
    Gauge(CapturingReporter* r, Key k) : r(r), k(std::move(k)) { r->Note(this->k); }
    void ReportGauge(double v) override {
      absl::MutexLock l(&r->mu_);
      r->gauges_[k].push_back(v);
    }
    CapturingReporter* r;
    Key k;
  };
  struct Timer final : scope::CachedTimer {
    Timer(CapturingReporter* r, Key k) : r(r), k(std::move(k)) { r->Note(this->k); }
    void ReportTimer(scope::Duration d) override {
      absl::MutexLock l(&r->mu_);
      r->timers_[k].push_back(d);
    }
    CapturingReporter* r;
    Key k;
  };
  struct Histogram final : scope::CachedHistogram {
    Histogram(CapturingReporter* r, Key k) : r(r), k(std::move(k)) { r->Note(this->k); }
    void RecordValue(double v) override {
      absl::MutexLock l(&r->mu_);
      r->histograms_[k].push_back(v);
    }
    // Converts nanoseconds to seconds: 250 ms is 250000000 / 1e9 = 0.25. The lock is left to
    // RecordValue, as the mutex is not reentrant and taking it here as well would deadlock.
    void RecordDuration(scope::Duration d) override { RecordValue(static_cast<double>(d.count()) / 1e9); }
    CapturingReporter* r;
    Key k;
  };

  // Takes the mutex itself, so it must not be called with the mutex held.
  void Note(const Key& k) {
    absl::MutexLock l(&mu_);
    allocated_.push_back(k);
  }

  mutable absl::Mutex mu_;
  std::map<Key, int64_t> counters_ ABSL_GUARDED_BY(mu_);
  std::map<Key, std::vector<int64_t>> counter_reports_ ABSL_GUARDED_BY(mu_);
  std::map<Key, std::vector<double>> gauges_ ABSL_GUARDED_BY(mu_);
  std::map<Key, std::vector<scope::Duration>> timers_ ABSL_GUARDED_BY(mu_);
  std::map<Key, std::vector<double>> histograms_ ABSL_GUARDED_BY(mu_);
  // One entry per allocation, duplicates included, so a metric allocated twice shows up in the
  // count.
  std::vector<Key> allocated_ ABSL_GUARDED_BY(mu_);
  int flushes_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace quorv::instrument::testing

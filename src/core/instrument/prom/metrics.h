#pragma once

#include <absl/synchronization/mutex.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/errors/error.h"
#include "core/instrument/prom/model.h"
#include "core/instrument/prom/quantile_stream.h"

// Single series of the four metric kinds. Counters, gauges and histograms record lock-free; a summary takes its
// own short lock per observation.
namespace quorv::instrument::prom {

namespace internal {
// Adds v to a double held as bits in an atomic.
inline void AtomicAddDouble(std::atomic<uint64_t>& bits, double v) {
  uint64_t old = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                     std::memory_order_relaxed)) {
  }
}
}  // namespace internal

class Counter {
 public:
  static constexpr MetricType kType = MetricType::kCounter;
  // Negative amounts are ignored: a counter never goes down.
  void Add(double v) {
    if (v > 0) internal::AtomicAddDouble(bits_, v);
  }
  void AddInt(uint64_t v) { int_.fetch_add(v, std::memory_order_relaxed); }
  void Inc() { AddInt(1); }
  double Value() const {
    return static_cast<double>(int_.load(std::memory_order_relaxed)) +
           std::bit_cast<double>(bits_.load(std::memory_order_relaxed));
  }
  void Write(Metric* m) const { m->value = Value(); }

 private:
  std::atomic<uint64_t> bits_{0};
  std::atomic<uint64_t> int_{0};
};

class Gauge {
 public:
  static constexpr MetricType kType = MetricType::kGauge;
  void Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
  void Add(double v) { internal::AtomicAddDouble(bits_, v); }
  double Value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
  void Write(Metric* m) const { m->value = Value(); }

 private:
  std::atomic<uint64_t> bits_{0};
};

// Cumulative buckets over sorted upper bounds; +Inf is implicit.
class Histogram {
 public:
  static constexpr MetricType kType = MetricType::kHistogram;
  explicit Histogram(std::shared_ptr<const std::vector<double>> upper_bounds);
  void Observe(double v);
  void Write(Metric* m) const;

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, then +Inf
  std::atomic<uint64_t> sum_bits_{0};
};

struct SummaryOptions {
  std::vector<Objective> objectives;  // sorted by quantile
  std::chrono::nanoseconds max_age = std::chrono::minutes(10);
  int age_buckets = 5;
  size_t buffer_capacity = 500;
};

// Quantiles over a sliding window of max_age, in age_buckets steps; count and sum over all time.
class Summary {
 public:
  static constexpr MetricType kType = MetricType::kSummary;
  using Clock = std::chrono::steady_clock;
  explicit Summary(std::shared_ptr<const SummaryOptions> options);
  void Observe(double v);
  void Write(Metric* m) const;

  // For tests: observe and write as if the time were now.
  void ObserveAt(double v, Clock::time_point now);
  void WriteAt(Metric* m, Clock::time_point now) const;

 private:
  // Called with buf_mu_ held, which it releases: swaps the hot buffer out (observers go on at once with an
  // empty one) and merges it into the streams under mu_, which the caller then holds.
  void SwapAndFlush(Clock::time_point now) const ABSL_UNLOCK_FUNCTION(buf_mu_) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu_);

  std::shared_ptr<const SummaryOptions> opts_;
  std::chrono::nanoseconds stream_duration_;
  // Lock order: buf_mu_, then mu_.
  mutable absl::Mutex buf_mu_;
  mutable std::vector<double> hot_ ABSL_GUARDED_BY(buf_mu_);
  mutable Clock::time_point hot_exp_ ABSL_GUARDED_BY(buf_mu_);
  mutable absl::Mutex mu_;
  mutable std::vector<double> cold_ ABSL_GUARDED_BY(mu_);
  mutable std::vector<QuantileStream> streams_ ABSL_GUARDED_BY(mu_);
  mutable size_t head_ ABSL_GUARDED_BY(mu_) = 0;
  mutable Clock::time_point head_exp_ ABSL_GUARDED_BY(mu_);
  mutable uint64_t count_ ABSL_GUARDED_BY(mu_) = 0;
  mutable double sum_ ABSL_GUARDED_BY(mu_) = 0;
};

// Checks and prepares histogram bounds: strictly increasing; a trailing +Inf is dropped.
Result<std::shared_ptr<const std::vector<double>>> HistogramBounds(std::vector<double> buckets);
// Checks and sorts summary objectives: quantiles in [0, 1], errors not negative.
Result<std::shared_ptr<const SummaryOptions>> MakeSummaryOptions(std::vector<Objective> objectives);

}  // namespace quorv::instrument::prom

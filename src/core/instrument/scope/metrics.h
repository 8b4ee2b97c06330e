#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/instrument/scope/buckets.h"
#include "core/instrument/scope/reporter.h"

// The metric handles a scope hands out. Handles are cheap to copy and share their metric; recording is
// lock-free. A default-constructed handle records nothing.
namespace quorv::instrument::scope {

using Clock = std::chrono::steady_clock;

class StopwatchRecorder {
 public:
  virtual ~StopwatchRecorder() = default;
  // Records the time elapsed since start.
  virtual void RecordStopwatch(Clock::time_point start) const = 0;
};

// A started measurement; Stop records the time since its start. The null stopwatch (no recorder) records nothing.
class Stopwatch {
 public:
  Stopwatch() = default;
  Stopwatch(Clock::time_point start, std::shared_ptr<const StopwatchRecorder> recorder)
      : start_(start), recorder_(std::move(recorder)) {}

  void Stop() const {
    if (recorder_) recorder_->RecordStopwatch(start_);
  }
  Clock::time_point start() const { return start_; }
  bool IsNull() const { return recorder_ == nullptr; }

 private:
  Clock::time_point start_{};
  std::shared_ptr<const StopwatchRecorder> recorder_;
};

namespace internal {

struct CounterState {
  std::atomic<int64_t> curr{0};
  int64_t prev = 0;  // touched only by the (serialised) report
  std::shared_ptr<CachedCounter> cached;

  // The growth since the previous call.
  int64_t Delta() {
    int64_t now = curr.load(std::memory_order_relaxed);
    int64_t d = now - prev;
    prev = now;
    return d;
  }
};

struct GaugeState {
  std::atomic<uint64_t> bits{0};
  std::atomic<bool> updated{false};
  std::shared_ptr<CachedGauge> cached;
};

}  // namespace internal

class Counter {
 public:
  Counter() = default;
  explicit Counter(std::shared_ptr<internal::CounterState> s) : s_(std::move(s)) {}

  void Inc(int64_t delta = 1) const {
    if (s_) s_->curr.fetch_add(delta, std::memory_order_relaxed);
  }
  // The total recorded through this handle's metric.
  int64_t Value() const { return s_ ? s_->curr.load(std::memory_order_relaxed) : 0; }
  bool SameMetric(const Counter& o) const { return s_ == o.s_; }

 private:
  std::shared_ptr<internal::CounterState> s_;
};

class Gauge {
 public:
  Gauge() = default;
  explicit Gauge(std::shared_ptr<internal::GaugeState> s) : s_(std::move(s)) {}

  void Update(double value) const {
    if (!s_) return;
    s_->bits.store(std::bit_cast<uint64_t>(value), std::memory_order_relaxed);
    s_->updated.store(true, std::memory_order_release);
  }
  double Value() const { return s_ ? std::bit_cast<double>(s_->bits.load(std::memory_order_relaxed)) : 0; }
  bool SameMetric(const Gauge& o) const { return s_ == o.s_; }

 private:
  std::shared_ptr<internal::GaugeState> s_;
};

// What a timer does; the scope's own timers report to their reporter, other kinds (sampled timers, timers over
// histograms) wrap those.
class TimerImpl : public StopwatchRecorder, public std::enable_shared_from_this<TimerImpl> {
 public:
  virtual void Record(Duration d) const = 0;
  virtual Stopwatch Start() const { return Stopwatch(Clock::now(), shared_from_this()); }
  void RecordStopwatch(Clock::time_point start) const override {
    Record(std::chrono::duration_cast<Duration>(Clock::now() - start));
  }
};

class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<const TimerImpl> impl) : impl_(std::move(impl)) {}

  void Record(Duration d) const {
    if (impl_) impl_->Record(d);
  }
  Stopwatch Start() const { return impl_ ? impl_->Start() : Stopwatch(); }
  void RecordStopwatch(Clock::time_point start) const {
    if (impl_) impl_->RecordStopwatch(start);
  }
  bool SameMetric(const Timer& o) const { return impl_ == o.impl_; }
  const std::shared_ptr<const TimerImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<const TimerImpl> impl_;
};

namespace internal {

struct HistogramState : StopwatchRecorder {
  std::shared_ptr<CachedHistogram> cached;
  Buckets buckets;

  void RecordStopwatch(Clock::time_point start) const override {
    if (cached) cached->RecordDuration(std::chrono::duration_cast<Duration>(Clock::now() - start));
  }
};

}  // namespace internal

class Histogram {
 public:
  Histogram() = default;
  explicit Histogram(std::shared_ptr<internal::HistogramState> s) : s_(std::move(s)) {}

  void RecordValue(double value) const {
    if (s_ && s_->cached) s_->cached->RecordValue(value);
  }
  void RecordDuration(Duration d) const {
    if (s_ && s_->cached) s_->cached->RecordDuration(d);
  }
  Stopwatch Start() const { return s_ ? Stopwatch(Clock::now(), s_) : Stopwatch(); }
  void RecordStopwatch(Clock::time_point start) const {
    if (s_) s_->RecordStopwatch(start);
  }
  bool SameMetric(const Histogram& o) const { return s_ == o.s_; }

 private:
  std::shared_ptr<internal::HistogramState> s_;
};

}  // namespace quorv::instrument::scope

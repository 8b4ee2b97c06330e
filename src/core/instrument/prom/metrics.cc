/*
 * Records observations for histograms and summaries and turns them into gathered metrics. A
 * histogram bumps one atomic slot per value and adds the slots up only in Write. A summary
 * collects values in hot_, swaps it with cold_ when it is full, expired or being written, and
 * merges the batch into a ring of streams under mu_. HistogramBounds and MakeSummaryOptions
 * validate the settings that the constructors then take as given.
 */
#include "core/instrument/prom/metrics.h"

#include <algorithm>
#include <cmath>

namespace quorv::instrument::prom {

Histogram::Histogram(std::shared_ptr<const std::vector<double>> upper_bounds)
    : bounds_(std::move(upper_bounds)), counts_(new std::atomic<uint64_t>[bounds_->size() + 1]) {
  for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  const auto& b = *bounds_;
  // lower_bound finds the first bound not below v, so bounds are inclusive: with {1, 5}, 5 lands
  // in slot 1 and 6 in slot 2, the +Inf slot. NaN compares false with everything and would land in
  // slot 0, so it is sent to +Inf explicitly.
  size_t i = std::isnan(v) ? b.size() : static_cast<size_t>(std::lower_bound(b.begin(), b.end(), v) - b.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  internal::AtomicAddDouble(sum_bits_, v);
}

void Histogram::Write(Metric* m) const {
  const auto& b = *bounds_;
  m->buckets.resize(b.size());
  uint64_t cumulative = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m->buckets[i] = Bucket{b[i], cumulative};
  }
  // Slots {2, 0, 3} over bounds {1, 5} give buckets 2 and 2 and a count of 5. Taking the count
  // from the same loads keeps it from falling below the last bucket.
  cumulative += counts_[b.size()].load(std::memory_order_relaxed);
  m->sample_count = cumulative;
  m->sample_sum = std::bit_cast<double>(sum_bits_.load(std::memory_order_relaxed));
}

Summary::Summary(std::shared_ptr<const SummaryOptions> options)
    : opts_(std::move(options)), stream_duration_(opts_->max_age / std::max(1, opts_->age_buckets)) {
  absl::MutexLock buf_lock(&buf_mu_);
  absl::MutexLock lock(&mu_);
  hot_.reserve(opts_->buffer_capacity);
  cold_.reserve(opts_->buffer_capacity);
  for (int i = 0; i < std::max(1, opts_->age_buckets); ++i) streams_.emplace_back(opts_->objectives);
  // Both deadlines start equal and move in whole steps of stream_duration_; SwapAndFlush relies on
  // this when it loops until they are equal.
  head_exp_ = hot_exp_ = Clock::now() + stream_duration_;
}

void Summary::Observe(double v) { ObserveAt(v, Clock::now()); }

void Summary::ObserveAt(double v, Clock::time_point now) {
  buf_mu_.Lock();
  // An expired buffer is flushed before v is added, so v is not merged with the old window's
  // values. SwapAndFlush returns holding mu_ and not buf_mu_, hence the unlock and relock.
  if (now > hot_exp_) {
    SwapAndFlush(now);
    mu_.Unlock();
    buf_mu_.Lock();
  }
  hot_.push_back(v);
  if (hot_.size() < opts_->buffer_capacity) {
    buf_mu_.Unlock();
    return;
  }
  SwapAndFlush(now);
  mu_.Unlock();
}

void Summary::SwapAndFlush(Clock::time_point now) const {
  // Taken before buf_mu_ is released, so batches are merged in the order they were swapped. The
  // previous holder left cold_ empty, so observers get an empty buffer.
  mu_.Lock();
  hot_.swap(cold_);
  while (now > hot_exp_) hot_exp_ += stream_duration_;
  // Copied now because hot_exp_ may not be read once buf_mu_ is released.
  Clock::time_point exp = hot_exp_;
  buf_mu_.Unlock();

  if (!opts_->objectives.empty() && !cold_.empty()) {
    std::sort(cold_.begin(), cold_.end());
    // Each stream gets every batch; they differ only in when they were last reset. With the
    // default 10 minutes and 5 streams, a step is 2 minutes.
    for (auto& s : streams_) s.InsertSorted(cold_);
  }
  for (double v : cold_) sum_ += v;
  count_ += cold_.size();
  cold_.clear();
  // The head stream holds the oldest window; each expired step resets it and moves on to the next.
  while (exp != head_exp_) {
    streams_[head_].Reset();
    head_ = (head_ + 1) % streams_.size();
    head_exp_ += stream_duration_;
  }
}

void Summary::Write(Metric* m) const { WriteAt(m, Clock::now()); }

void Summary::WriteAt(Metric* m, Clock::time_point now) const {
  buf_mu_.Lock();
  // Flushing first brings buffered values into the totals and retires expired streams before the
  // head is queried.
  SwapAndFlush(now);
  m->sample_count = count_;
  m->sample_sum = sum_;
  m->quantiles.clear();
  m->quantiles.reserve(opts_->objectives.size());
  QuantileStream& head = streams_[head_];
  for (const Objective& o : opts_->objectives) {
    // Query returns 0 for an empty stream, which would look like a real value; NaN marks an empty
    // window.
    double q = head.Count() == 0 ? std::nan("") : head.Query(o.quantile);
    m->quantiles.push_back({o.quantile, q});
  }
  mu_.Unlock();
}

Result<std::shared_ptr<const std::vector<double>>> HistogramBounds(std::vector<double> buckets) {
  // Histogram keeps its own +Inf slot, so {1, 5, +Inf} becomes {1, 5}. An empty list is valid and
  // leaves just that slot.
  if (!buckets.empty() && std::isinf(buckets.back()) && buckets.back() > 0) buckets.pop_back();
  for (size_t i = 1; i < buckets.size(); ++i) {
    if (!(buckets[i - 1] < buckets[i])) {
      return Fail(
          errors::Errorf("histogram buckets must be in increasing order: {} >= {}", buckets[i - 1], buckets[i]));
    }
  }
  // The negated comparison above already refuses NaN beside another bound, so this catches a list
  // holding a single NaN.
  for (double b : buckets) {
    if (std::isnan(b)) return Fail(errors::New("histogram buckets must not be NaN"));
  }
  return std::make_shared<const std::vector<double>>(std::move(buckets));
}

Result<std::shared_ptr<const SummaryOptions>> MakeSummaryOptions(std::vector<Objective> objectives) {
  for (const Objective& o : objectives) {
    // Written as a negation so that NaN, which fails both comparisons, is refused too.
    if (!(o.quantile >= 0 && o.quantile <= 1)) {
      return Fail(errors::Errorf("summary objective quantile {} is outside [0, 1]", o.quantile));
    }
    if (!(o.error >= 0)) return Fail(errors::Errorf("summary objective error {} is negative", o.error));
  }
  std::sort(objectives.begin(), objectives.end(),
            [](const Objective& a, const Objective& b) { return a.quantile < b.quantile; });
  auto opts = std::make_shared<SummaryOptions>();
  opts->objectives = std::move(objectives);
  return std::shared_ptr<const SummaryOptions>(std::move(opts));
}

}  // namespace quorv::instrument::prom

/*
 * Turns each added sample into a RecordedSample and holds it as pending until FlushAndWait moves
 * it to the finished list. The accessors return copies under the same mutex, so a test can look
 * while another thread appends.
 */
#pragma once

#include <bit>
#include <mutex>
#include <string>
#include <vector>

#include "scrape/appender.h"

// An appender that remembers every call, for tests of the loop and the limit wrappers.
namespace quorv::scrape::testing {

struct RecordedSample {
  ExposureFormat exp;
  std::string unit, help, type;
  bool native = false;
  std::string labels;   // labels.String()
  labels::Labels lset;  // owning copy
  int64_t t = 0;
  double v = 0;
  bool histogram = false;
  int32_t schema = 0;
  size_t buckets = 0;

  // Compares bits because a NaN never equals itself, and an ordinary NaN must not count as stale.
  // Histograms are left out, as their v holds the sum.
  bool stale() const { return !histogram && std::bit_cast<uint64_t>(v) == kStaleNaNBits; }
};

class RecordingAppender final : public OptimizedAppender {
 public:
  Error Add(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t t, double v) override {
    std::lock_guard lock(mu_);
    pending_.push_back(Record(exp, md, lset, t));
    pending_.back().v = v;
    return add_error_;
  }
  Error AddHistogram(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t t,
                     histogram::Histogram* h, histogram::FloatHistogram* fh) override {
    std::lock_guard lock(mu_);
    RecordedSample s = Record(exp, md, lset, t);
    s.histogram = true;
    // The integer histogram takes precedence if both are given. The bucket count adds the positive
    // and negative entries: 3 and 2 give 5.
    if (h != nullptr) {
      s.schema = h->schema;
      s.buckets = h->positive_buckets.size() + h->negative_buckets.size();
      s.v = h->sum;
    } else if (fh != nullptr) {
      s.schema = fh->schema;
      s.buckets = fh->positive_buckets.size() + fh->negative_buckets.size();
      s.v = fh->sum;
    }
    pending_.push_back(std::move(s));
    return {};
  }
  Error FlushAndWait() override {
    std::lock_guard lock(mu_);
    ++flushes_;
    // The samples move to the finished list even when the flush then returns an error.
    for (auto& s : pending_) samples_.push_back(std::move(s));
    pending_.clear();
    return flush_error_;
  }

  // Samples of every finished flush, in order.
  std::vector<RecordedSample> samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }
  std::vector<RecordedSample> Named(std::string_view name) const {
    std::vector<RecordedSample> out;
    // samples() takes the lock and copies, so this method must not lock the mutex itself.
    for (auto& s : samples()) {
      if (s.lset.Get("__name__") == name) out.push_back(s);
    }
    return out;
  }
  // Samples added since the last flush.
  size_t pending() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }
  int flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }
  // The error stays in force for later flushes until another is set.
  void SetFlushError(Error err) {
    std::lock_guard lock(mu_);
    flush_error_ = std::move(err);
  }
  // Pending samples and the flush count are kept.
  void Clear() {
    std::lock_guard lock(mu_);
    samples_.clear();
  }

 private:
  static RecordedSample Record(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t t) {
    RecordedSample s;
    s.exp = exp;
    s.unit = md.Unit;
    s.help = md.Help;
    s.type = model::MetricTypeText(md.Type);
    s.native = md.IsNativeHistogram;
    s.labels = lset.String();
    // A deep copy, so the record stays valid once the caller's label texts are gone.
    s.lset = lset.DeepCopy();
    s.t = t;
    return s;
  }

  mutable std::mutex mu_;
  std::vector<RecordedSample> pending_;
  std::vector<RecordedSample> samples_;
  int flushes_ = 0;
  Error add_error_;
  Error flush_error_;
};

}  // namespace quorv::scrape::testing

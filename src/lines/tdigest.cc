/*
 * Summarises a stream of weighted values as centroids, from which quantiles are estimated. New
 * values collect in an unmerged list; Compress sorts that list and folds it into the merged one,
 * which stays ordered by mean. Reading a quantile or copying the centroids compresses first, so
 * these reads change the digest too. The smallest and largest values are kept apart from the
 * centroids, since folding averages the extremes away.
 */
#include "lines/tdigest.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "base/errors/multi_error.h"

namespace quorv::lines {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Centroid kSentinel{kInf, 0};

double QuantileNaN() { return std::bit_cast<double>(uint64_t{0x7ff8000000000001}); }

}  // namespace

// Allocated once and never deleted, so the returned reference stays valid even while other statics
// are destroyed at exit. The two errors below work the same way.
const Error& ErrInvalidCompression() {
  static const auto* err = new Error(errors::Plain(
      fmt::format("compression must be between {:f} and {:f}", kTDigestMinCompression, kTDigestMaxCompression)));
  return *err;
}

const Error& ErrInvalidPrecision() {
  static const auto* err = new Error(
      errors::Plain(fmt::format("precision must be between {} and {}", kTDigestMinPrecision, kTDigestMaxPrecision)));
  return *err;
}

const Error& ErrTDigestNaN() {
  static const auto* err = new Error(errors::Plain("invalid value ignored in t-digest"));
  return *err;
}

Error TDigestOptions::Validate() const {
  // Written so that a compression that is not a number fails too.
  if (!(compression_ >= kTDigestMinCompression && compression_ <= kTDigestMaxCompression)) {
    return ErrInvalidCompression();
  }
  if (precision_ < kTDigestMinPrecision || precision_ > kTDigestMaxPrecision) return ErrInvalidPrecision();
  return {};
}

// The result is truncated: a compression of 100, if the limits admit it, gives 7.5 + 37 - 2 =
// 42.5, so 42.
int TDigestUnmergedCapacity(double compression) {
  double c = std::clamp(compression, kTDigestMinCompression, kTDigestMaxCompression);
  return static_cast<int>(7.5 + 0.37 * c - 0.0002 * c * c);
}

void TDigest::Init(const TDigestOptions& options) {
  multiplier_ = 0;
  if (options.Precision() > 0) {
    multiplier_ = 1;
    // A precision of 3 gives 1000, and Quantile then cuts its result to three decimals. A
    // multiplier of 0 means no cutting.
    for (int i = 0; i < options.Precision(); ++i) multiplier_ *= 10;
  }
  compression_ = options.Compression();
  merged_capacity_ = static_cast<int>(std::ceil(compression_ * std::numbers::pi + 0.5));
  unmerged_capacity_ = TDigestUnmergedCapacity(compression_);
  centroid_buffer_.clear();
  Reset();
}

Error TDigest::AddSampled(double value, double rate) {
  // A sample taken at rate 0.3 stands for trunc(3.33) = 3 values. A rate of zero or below counts
  // as unsampled, with weight 1.
  double weight = rate <= 0 ? 1 : std::trunc(1 / rate);
  return AddWeighted(value, weight);
}

Error TDigest::AddWeighted(double value, double weight) {
  // Rejected before any state changes. Compress also relies on it, because an infinite mean marks
  // an exhausted list there.
  if (!std::isfinite(value) || !std::isfinite(weight)) return ErrTDigestNaN();
  if (unmerged_.size() >= static_cast<size_t>(unmerged_capacity_)) Compress();
  min_value_ = std::min(min_value_, value);
  max_value_ = std::max(max_value_, value);
  unmerged_.push_back({value, weight});
  unmerged_weight_ += weight;
  return {};
}

Error TDigest::Merge(const TDigest& other) {
  errors::MultiError multi;
  if (&other == this) {
    // Adding to the lists that are being walked would invalidate the walk: walk a copy of them.
    std::vector<Centroid> own(merged_);
    own.insert(own.end(), unmerged_.begin(), unmerged_.end());
    for (const Centroid& c : own) multi = multi.Add(AddCentroid(c));
    return multi.FinalError();
  }
  // Both lists of the other digest are read as they stand, so it need not be compressed and stays
  // unchanged. A rejected centroid is recorded and the rest are still added.
  for (const auto* list : {&other.merged_, &other.unmerged_}) {
    for (const Centroid& c : *list) multi = multi.Add(AddCentroid(c));
  }
  return multi.FinalError();
}

void TDigest::Compress() {
  if (unmerged_.empty()) return;
  std::sort(unmerged_.begin(), unmerged_.end(), [](const Centroid& a, const Centroid& b) { return a.mean < b.mean; });
  // Needed before the walk, because every centroid is placed by its share of the final weight.
  double total = merged_weight_ + unmerged_weight_;
  centroid_buffer_.clear();
  double w = 0;
  double k = 0;
  size_t mi = 0;
  size_t ui = 0;
  while (mi < merged_.size() || ui < unmerged_.size()) {
    // An exhausted list offers a mean of infinity. A finite unmerged mean is below that, and once
    // the unmerged list is empty the comparison fails and the merged side is taken.
    const Centroid& m = mi < merged_.size() ? merged_[mi] : kSentinel;
    const Centroid& u = ui < unmerged_.size() ? unmerged_[ui] : kSentinel;
    // Ties go to the merged centroid.
    Centroid c;
    if (u.mean < m.mean) {
      c = u;
      ++ui;
    } else {
      c = m;
      ++mi;
    }
    k = MergeCentroid(k, w, total, c);
    w += c.weight;
  }
  // The old merged list becomes the buffer of the next run, so its storage is reused.
  std::swap(merged_, centroid_buffer_);
  merged_weight_ = total;
  unmerged_.clear();
  unmerged_weight_ = 0;
}

// Maps the weight share up to the end of c onto a scale from 0 to the compression; a centroid may
// span at most one unit. The scale is steepest at both ends, which keeps centroids small there.
// Here w is the weight before c, and k is the scale position where the open centroid began.
// Starting a new centroid returns its own start, folding returns k unchanged.
double TDigest::MergeCentroid(double k, double w, double total, const Centroid& c) {
  double next = compression_ * (0.5 + std::asin(2 * (w + c.weight) / total - 1) / std::numbers::pi);
  if (next - k > 1 || centroid_buffer_.empty()) {
    centroid_buffer_.push_back(c);
    return compression_ * (std::asin(2 * w / total - 1) / std::numbers::pi + 0.5);
  }
  Centroid& last = centroid_buffer_.back();
  last.weight += c.weight;
  // Folding weightless centroids into a weightless one would divide zero by zero and ship a mean that is not a
  // number; a centroid without weight moves nothing.
  if (c.weight != 0) last.mean += (c.mean - last.mean) * c.weight / last.weight;
  return k;
}

void TDigest::CompressAndCopyCentroids(std::vector<Centroid>& dst) {
  Compress();
  dst.assign(merged_.begin(), merged_.end());
}

double TDigest::Quantile(double q) {
  if (q < 0 || q > 1) return QuantileNaN();
  Compress();
  // An empty digest gives 0, but a q outside 0 to 1 has already given NaN.
  if (merged_.empty()) return 0;
  if (q == 0) return min_value_;
  if (q == 1) return max_value_;
  double target = q * merged_weight_;
  double lower = min_value_;
  double w = 0;
  for (size_t i = 0; i < merged_.size(); ++i) {
    const Centroid& c = merged_[i];
    // Each centroid covers the range between the midpoints to its neighbours, with the true
    // minimum and maximum at the ends. For means 1 and 3 of weight 1 each, q = 0.5 has target 1
    // and falls at the end of the range 1 to 2, giving 2.
    double upper = i + 1 == merged_.size() ? max_value_ : (c.mean + merged_[i + 1].mean) / 2;
    if (target <= w + c.weight) {
      double value = lower + (target - w) / c.weight * (upper - lower);
      if (multiplier_ != 0) {
        auto m = static_cast<double>(multiplier_);
        return std::trunc(value * m) / m;
      }
      return value;
    }
    lower = upper;
    w += c.weight;
  }
  // A q that is not a number ends here, as every comparison with it is false.
  return QuantileNaN();
}

void TDigest::Reset() {
  merged_.clear();
  unmerged_.clear();
  merged_weight_ = 0;
  unmerged_weight_ = 0;
  // Opposite infinities let the first value set both bounds.
  min_value_ = kInf;
  max_value_ = -kInf;
}

}  // namespace quorv::lines

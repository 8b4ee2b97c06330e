#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/histogram/histogram.h"

// Timer observations accumulated into a sparse exponential histogram in the bucket layout of Prometheus native
// histograms, converted to the integer span-and-delta form when flushed.
namespace quorv::lines {

struct ExpBucketKey {
  int32_t index = 0;
  bool negative = false;
  bool operator==(const ExpBucketKey&) const = default;
};

struct ExpBucket {
  ExpBucketKey key;
  int64_t value = 0;
  bool operator==(const ExpBucket&) const = default;
};

// Everything at or within this distance of zero counts into the zero bucket: 2^-128.
inline constexpr double kExpHistogramZeroThreshold = 0x1p-128;
inline constexpr int32_t kExpHistogramMinSchema = -4;
inline constexpr int32_t kExpHistogramMaxSchema = 8;

// Not safe for concurrent use: its owner serialises access. The bucket list comes from a process-wide pool of
// capacity classes and goes back to it at Reset and destruction.
class ExpHistogram {
 public:
  // schema lies within kExpHistogramMinSchema and kExpHistogramMaxSchema.
  explicit ExpHistogram(int32_t schema);
  ~ExpHistogram();
  ExpHistogram(ExpHistogram&& other) noexcept;
  ExpHistogram& operator=(ExpHistogram&& other) noexcept;
  ExpHistogram(const ExpHistogram&) = delete;
  ExpHistogram& operator=(const ExpHistogram&) = delete;

  void Observe(double value) { ObserveN(1, std::span<const double>(&value, 1)); }
  // Adds every value with weight n. A value that is not a number counts and poisons the sum but fills no bucket.
  void ObserveN(int64_t n, std::span<const double> values);
  // Halves the resolution (schema less one), merging neighbouring buckets; false at the lowest schema.
  bool ReduceResolution();
  void Reset(int32_t schema);

  int BucketCount() const { return static_cast<int>(buckets_.size()); }
  bool Empty() const { return count_ == 0; }
  int32_t schema() const { return schema_; }
  uint64_t count() const { return count_; }
  uint64_t zero_count() const { return zero_count_; }
  double sum() const { return sum_; }
  // Negative buckets first, each sign by ascending index.
  std::span<const ExpBucket> buckets() const { return buckets_; }
  // The capacity of the pooled list (0 without one).
  int Capacity() const { return static_cast<int>(buckets_.capacity()); }

  // Fills dst as a gauge histogram, reusing its lists.
  void ToIntHistogram(model::histogram::Histogram& dst) const;

 private:
  void Add(ExpBucketKey key, int64_t n);
  void Release();

  std::vector<ExpBucket> buckets_;
  uint64_t zero_count_ = 0;
  uint64_t count_ = 0;
  double sum_ = 0;
  int32_t schema_;
};

// The bucket index of a finite, non-zero magnitude at a schema.
int32_t ExpBucketIndex(double abs_value, int32_t schema);

// Turns one run of buckets (one sign, ascending index) into spans and count deltas, appending to both lists. Gaps of
// up to two buckets are filled with empty buckets rather than opening a new span.
void BucketsToDeltas(std::span<const ExpBucket> buckets, std::vector<int64_t>& deltas,
                     std::vector<model::histogram::Span>& spans);

}  // namespace quorv::lines

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/errors/error.h"

// A merging t-digest: a mergeable summary of a distribution as centroids whose sizes follow an arcsine scale, so that
// the tails keep finer centroids than the middle.
namespace quorv::lines {

struct Centroid {
  double mean = 0;
  double weight = 0;
  bool operator==(const Centroid&) const = default;
};

inline constexpr double kTDigestMinCompression = 20;
inline constexpr double kTDigestMaxCompression = 1000;
inline constexpr int kTDigestMinPrecision = 0;
inline constexpr int kTDigestMaxPrecision = 16;

// "compression must be between 20.000000 and 1000.000000".
const Error& ErrInvalidCompression();
// "precision must be between 0 and 16".
const Error& ErrInvalidPrecision();
// "invalid value ignored in t-digest": a value or weight that is not finite.
const Error& ErrTDigestNaN();

class TDigestOptions {
 public:
  // The line processor's defaults: compression 40, precision 8.
  TDigestOptions() = default;

  double Compression() const { return compression_; }
  int Precision() const { return precision_; }
  TDigestOptions SetCompression(double value) const {
    TDigestOptions o = *this;
    o.compression_ = value;
    return o;
  }
  TDigestOptions SetPrecision(int value) const {
    TDigestOptions o = *this;
    o.precision_ = value;
    return o;
  }
  Error Validate() const;

 private:
  double compression_ = 40;
  int precision_ = 8;
};

// How many centroids a digest gathers before it compresses them into its merged list.
int TDigestUnmergedCapacity(double compression);

// Not safe for concurrent use. Once warmed up it does not allocate: intake appends to the unmerged list and
// compression reuses its scratch list.
class TDigest {
 public:
  explicit TDigest(const TDigestOptions& options = TDigestOptions()) { Init(options); }

  void Init(const TDigestOptions& options);

  Error Add(double value) { return AddWeighted(value, 1); }
  Error AddN(double count, double value) { return AddWeighted(value, count); }
  // The weight is the whole part of 1 / rate; a rate of 0 or below counts as 1.
  Error AddSampled(double value, double rate);
  Error AddCentroid(const Centroid& c) { return AddWeighted(c.mean, c.weight); }
  // Refuses a value or weight that is not finite, leaving the digest unchanged.
  Error AddWeighted(double value, double weight);

  // Adds every centroid of other (merged, then unmerged); the failures come back as one error.
  Error Merge(const TDigest& other);

  // Compresses, then replaces dst's content with the centroids, ascending by mean.
  void CompressAndCopyCentroids(std::vector<Centroid>& dst);

  // The value at quantile q in [0, 1] (not a number outside it), truncated to the configured precision; 0 for an
  // empty digest.
  double Quantile(double q);
  double Min() { return Quantile(0); }
  double Max() { return Quantile(1); }

  void Reset();

  int MergedCapacity() const { return merged_capacity_; }
  int UnmergedCapacity() const { return unmerged_capacity_; }
  std::span<const Centroid> merged() const { return merged_; }
  size_t UnmergedCount() const { return unmerged_.size(); }

 private:
  void Compress();
  double MergeCentroid(double k, double w, double total, const Centroid& c);

  double compression_ = 0;
  int merged_capacity_ = 0;
  int unmerged_capacity_ = 0;
  int64_t multiplier_ = 0;  // 10^precision; 0 leaves quantiles unrounded
  std::vector<Centroid> merged_;
  double merged_weight_ = 0;
  std::vector<Centroid> unmerged_;
  double unmerged_weight_ = 0;
  double min_value_ = 0;
  double max_value_ = 0;
  std::vector<Centroid> centroid_buffer_;
};

}  // namespace quorv::lines

/*
 * Checks where an exponential histogram puts observed values and how it stores, coarsens and
 * exports its buckets. Values go in through Observe or ObserveN and land either in the zero bucket
 * or in a list ordered by sign and index. The tests read that list back directly, after a
 * ReduceResolution, or in the span and delta form that BucketsToDeltas and ToIntHistogram write.
 * Expected indexes come from fixed tables where the result is easy to work out and from
 * ExpBucketIndex elsewhere, which has a test of its own against the mathematical bucket bounds.
 */
#include "lines/exp_histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace quorv::lines {
namespace {

using model::histogram::Span;

// When zero is set, negative and index are not compared, since such a value creates no bucket.
struct KeyCase {
  int32_t schema;
  double value;
  bool zero;  // lands in the zero bucket
  bool negative;
  int32_t index;
};

TEST(ExpHistogramTest, PlacesValuesInBuckets) {
  const double max = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  const double threshold = kExpHistogramZeroThreshold;
  // Schema s splits a doubling into 2^s buckets, so at schema 5 the value 2.0 is 32 steps above
  // 1.0. At schema 0, 3.0 shares bucket 2 with 4.0, as that bucket covers (2, 4]. At schema -1,
  // bucket 2 covers (4, 16] and takes 5.0. Infinity goes one past the bucket of the largest finite
  // double, and both signs of the threshold itself still count as zero.
  const std::vector<KeyCase> cases = {
      {5, 1.0, false, false, 0},
      {5, 2.0, false, false, 32},
      {5, 0.5, false, false, -32},
      {5, -2.0, false, true, 32},
      {0, 1.0, false, false, 0},
      {0, 2.0, false, false, 1},
      {0, 3.0, false, false, 2},
      {0, 4.0, false, false, 2},
      {-1, 4.0, false, false, 1},
      {-1, 5.0, false, false, 2},
      {1, std::sqrt(2.0), false, false, 1},  // an upper bound belongs to its own bucket
      {5, inf, false, false, ExpBucketIndex(max, 5) + 1},
      {5, -inf, false, true, ExpBucketIndex(max, 5) + 1},
      {5, 1e-40, true, false, 0},
      {5, 0.0, true, false, 0},
      {5, -0.0, true, false, 0},
      {5, threshold, true, false, 0},
      {5, -threshold, true, false, 0},
      {5, std::nextafter(threshold, 1.0), false, false, ExpBucketIndex(std::nextafter(threshold, 1.0), 5)},
  };
  for (const auto& c : cases) {
    ExpHistogram h(c.schema);
    h.Observe(c.value);
    EXPECT_EQ(h.count(), 1u);
    if (c.zero) {
      EXPECT_EQ(h.zero_count(), 1u) << c.value;
      EXPECT_EQ(h.BucketCount(), 0) << c.value;
      continue;
    }
    ASSERT_EQ(h.BucketCount(), 1) << c.value;
    EXPECT_EQ(h.buckets()[0], (ExpBucket{{c.index, c.negative}, 1})) << "schema " << c.schema << " value " << c.value;
  }
}

// Bucket i of schema s holds (2^((i-1)/2^s), 2^(i/2^s)]: the layout of Prometheus native histograms.
TEST(ExpHistogramTest, BucketBoundsFollowNativeHistogramLayout) {
  // The fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> exponent(-60, 60);
  for (int32_t schema = kExpHistogramMinSchema; schema <= kExpHistogramMaxSchema; ++schema) {
    for (int i = 0; i < 2000; ++i) {
      double v = std::exp2(exponent(rng));
      int32_t idx = ExpBucketIndex(v, schema);
      // ldexp(idx, -schema) is idx / 2^schema and also works for negative schemas: index 32 at
      // schema 5 gives 2^1, index 2 at schema -1 gives 2^4.
      double upper = std::exp2(std::ldexp(static_cast<double>(idx), -schema));
      double lower = std::exp2(std::ldexp(static_cast<double>(idx - 1), -schema));
      // The relative slack absorbs rounding in exp2 for values that fall close to a bound.
      ASSERT_LE(v, upper * (1 + 1e-12)) << "schema " << schema << " value " << v << " index " << idx;
      ASSERT_GT(v, lower * (1 - 1e-12)) << "schema " << schema << " value " << v << " index " << idx;
    }
  }
}

TEST(ExpHistogramTest, CountsWeightsAndNotANumber) {
  ExpHistogram h(5);
  const std::vector<double> values = {1.0, 2.0, 0.0};
  // The weight applies to each value: three values times 3 give a count of 9, and the sum is 3 *
  // (1 + 2 + 0) = 9.
  h.ObserveN(3, values);
  EXPECT_EQ(h.count(), 9u);
  EXPECT_EQ(h.sum(), 9.0);
  EXPECT_EQ(h.zero_count(), 3u);
  EXPECT_EQ(h.BucketCount(), 2);
  EXPECT_EQ(h.buckets()[0].value, 3);

  // NaN raises the count and turns the sum into NaN but enters no bucket, so from here the count
  // exceeds the zero count plus the bucket counts.
  h.Observe(std::nan(""));
  EXPECT_EQ(h.count(), 10u);
  EXPECT_TRUE(std::isnan(h.sum()));
  EXPECT_EQ(h.BucketCount(), 2);
  EXPECT_FALSE(h.Empty());

  h.Reset(3);
  EXPECT_TRUE(h.Empty());
  EXPECT_EQ(h.BucketCount(), 0);
  EXPECT_EQ(h.Capacity(), 0);
  EXPECT_EQ(h.sum(), 0.0);
  EXPECT_EQ(h.schema(), 3);
}

// Inserting in random order through the linear and the binary search, and across every growth of the pooled list,
// keeps one bucket per key in order with the right counts.
TEST(ExpHistogramTest, KeepsBucketsOrderedWhileGrowing) {
  std::vector<double> values;
  // Gives 300 powers of two, positive for even exponents and negative for odd ones. At schema 0
  // each has an index of its own, so no two share a bucket.
  for (int i = -100; i < 200; ++i) values.push_back(std::ldexp(1.0, i) * (i % 2 == 0 ? 1 : -1));
  std::mt19937 rng(3);
  std::shuffle(values.begin(), values.end(), rng);
  ExpHistogram h(0);
  std::map<std::pair<int, int32_t>, int64_t> want;  // (positive, index) sorts negative first
  std::vector<int> capacities;
  for (double v : values) {
    // The second Observe finds the bucket that the first one inserted, so both paths run for each
    // value.
    for (int rep = 0; rep < 2; ++rep) h.Observe(v);
    want[{v > 0 ? 1 : 0, ExpBucketIndex(std::abs(v), 0)}] += 2;
    // Notes the capacity just when it changes, which leaves the sequence of growth steps.
    if (capacities.empty() || capacities.back() != h.Capacity()) capacities.push_back(h.Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<int>{8, 32, 64, 96, 160, 200, 256, 320}));
  // Must stop the test on a mismatch, because the loop below indexes buckets() by position.
  ASSERT_EQ(h.BucketCount(), static_cast<int>(want.size()));
  size_t i = 0;
  for (const auto& [key, count] : want) {
    EXPECT_EQ(h.buckets()[i], (ExpBucket{{key.second, key.first == 0}, count})) << i;
    ++i;
  }
}

TEST(ExpHistogramTest, ReduceResolutionMergesNeighbours) {
  ExpHistogram h(5);
  // 2^(idx/32) is the exact upper bound of bucket idx at schema 5, so the six values fill buckets
  // -1 to 4 once each.
  for (int idx : {-1, 0, 1, 2, 3, 4}) h.Observe(std::exp2(idx / 32.0));
  h.Observe(-std::exp2(1 / 32.0));
  h.Observe(0);
  ASSERT_TRUE(h.ReduceResolution());
  EXPECT_EQ(h.schema(), 4);
  // Index i becomes i/2 rounded up: -1 and 0 merge into 0, 1 and 2 into 1, 3 and 4 into 2. The
  // negative bucket stays apart although it also ends at index 1.
  const std::vector<ExpBucket> want = {{{1, true}, 1}, {{0, false}, 2}, {{1, false}, 2}, {{2, false}, 2}};
  EXPECT_EQ(std::vector<ExpBucket>(h.buckets().begin(), h.buckets().end()), want);
  EXPECT_EQ(h.count(), 8u);
  EXPECT_EQ(h.zero_count(), 1u);

  ExpHistogram low(-4);
  low.Observe(1);
  EXPECT_FALSE(low.ReduceResolution());
  EXPECT_EQ(low.schema(), -4);
  ExpHistogram almost(-3);
  EXPECT_TRUE(almost.ReduceResolution());
  EXPECT_EQ(almost.schema(), -4);
}

TEST(ExpHistogramTest, BucketsToDeltasFillsSmallGaps) {
  // The two missing buckets 2 and 3 are filled with zeros, while the five from 5 to 9 start a new
  // span. The counts 5, 3, 0, 0, 2, 1 become deltas that run on across the span border.
  const std::vector<ExpBucket> run = {{{0, false}, 5}, {{1, false}, 3}, {{4, false}, 2}, {{10, false}, 1}};
  std::vector<int64_t> deltas;
  std::vector<Span> spans;
  BucketsToDeltas(run, deltas, spans);
  EXPECT_EQ(spans, (std::vector<Span>{{0, 5}, {5, 1}}));
  EXPECT_EQ(deltas, (std::vector<int64_t>{5, -2, -3, 0, 2, -1}));

  deltas.clear();
  spans.clear();
  BucketsToDeltas(std::vector<ExpBucket>{{{-3, false}, 4}}, deltas, spans);
  EXPECT_EQ(spans, (std::vector<Span>{{-3, 1}}));
  EXPECT_EQ(deltas, (std::vector<int64_t>{4}));
}

TEST(ExpHistogramTest, ConvertsToGaugeIntHistogram) {
  ExpHistogram h(0);
  h.Observe(2.0);   // positive 1
  h.Observe(-2.0);  // negative 1, a bucket of its own
  h.Observe(-2.0);
  h.Observe(8.0);  // positive 3
  h.Observe(0);
  model::histogram::Histogram out;
  out.positive_buckets = {99};  // stale content is replaced
  h.ToIntHistogram(out);
  EXPECT_EQ(out.counter_reset_hint, model::histogram::CounterResetHint::kGaugeType);
  EXPECT_EQ(out.schema, 0);
  EXPECT_EQ(out.zero_threshold, kExpHistogramZeroThreshold);
  EXPECT_EQ(out.zero_count, 1u);
  EXPECT_EQ(out.count, 5u);
  EXPECT_EQ(out.sum, 6.0);
  EXPECT_EQ(out.negative_spans, (std::vector<Span>{{1, 1}}));
  EXPECT_EQ(out.negative_buckets, (std::vector<int64_t>{2}));
  // Buckets 1 and 3 with the gap at 2 filled hold 1, 0, 1, hence one span of three and the deltas
  // 1, -1, 1.
  EXPECT_EQ(out.positive_spans, (std::vector<Span>{{1, 3}}));
  EXPECT_EQ(out.positive_buckets, (std::vector<int64_t>{1, -1, 1}));

  // Reuses out, so the vectors filled by the first conversion have to come back empty.
  h.Reset(0);
  h.ToIntHistogram(out);
  EXPECT_TRUE(out.positive_spans.empty());
  EXPECT_TRUE(out.positive_buckets.empty());
  EXPECT_TRUE(out.negative_spans.empty());
}

}  // namespace
}  // namespace quorv::lines

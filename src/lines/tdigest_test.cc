/*
 * Checks the digest through its public calls, from option bounds and capacities to compression,
 * refusals, quantiles, merging and reset. Total weight is the quantity checked most widely,
 * because compression may join centroids but must keep their sum. Exact centroid lists are
 * compared just where a digest holds one or two of them; larger digests are checked by tolerance,
 * order and size instead.
 */
#include "lines/tdigest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

namespace quorv::lines {
namespace {

TEST(TDigestTest, ValidatesOptions) {
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the options were
  // accepted. Both bounds are inclusive.
  EXPECT_FALSE(TDigestOptions().Validate());
  EXPECT_FALSE(TDigestOptions().SetCompression(20).SetPrecision(0).Validate());
  EXPECT_FALSE(TDigestOptions().SetCompression(1000).SetPrecision(16).Validate());
  // Not-a-number fails every ordered comparison, so a check that merely looked for values below or
  // above the bounds would let it through.
  for (double c : {19.9, 1000.1, std::nan("")}) {
    Error err = TDigestOptions().SetCompression(c).Validate();
    EXPECT_EQ(err, ErrInvalidCompression()) << c;
  }
  EXPECT_EQ(ErrInvalidCompression().Message(), "compression must be between 20.000000 and 1000.000000");
  for (int p : {17, -1}) EXPECT_EQ(TDigestOptions().SetPrecision(p).Validate(), ErrInvalidPrecision()) << p;
  EXPECT_EQ(ErrInvalidPrecision().Message(), "precision must be between 0 and 16");
}

TEST(TDigestTest, CapacitiesFollowCompression) {
  // Each tuple holds the compression, the merged capacity and the unmerged capacity.
  const std::vector<std::tuple<double, int, int>> cases = {
      {20, 64, 14}, {40, 127, 21}, {100, 315, 42}, {1000, 3143, 177}};
  for (const auto& [compression, merged, unmerged] : cases) {
    TDigest d(TDigestOptions().SetCompression(compression));
    EXPECT_EQ(d.MergedCapacity(), merged) << compression;
    EXPECT_EQ(d.UnmergedCapacity(), unmerged) << compression;
  }
  // Out of range compressions are held within the bounds for the unmerged capacity.
  EXPECT_EQ(TDigestUnmergedCapacity(5), 14);
  EXPECT_EQ(TDigestUnmergedCapacity(5000), 177);
}

TEST(TDigestTest, CompressesWhenUnmergedListIsFull) {
  TDigest d;  // compression 40: 21 unmerged centroids
  for (int i = 0; i < 21; ++i) ASSERT_FALSE(d.Add(i));
  EXPECT_EQ(d.UnmergedCount(), 21u);
  EXPECT_TRUE(d.merged().empty());
  // The 22nd value finds the list full: the 21 waiting centroids are compressed first and the new
  // one is then appended, so the merged weight is 21 and not 22.
  ASSERT_FALSE(d.Add(21));
  EXPECT_EQ(d.UnmergedCount(), 1u);
  EXPECT_FALSE(d.merged().empty());
  double weight = 0;
  for (const Centroid& c : d.merged()) weight += c.weight;
  EXPECT_EQ(weight, 21);
}

TEST(TDigestTest, RefusesValuesThatAreNotFinite) {
  TDigest d;
  ASSERT_FALSE(d.Add(3));
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [value, weight] :
       std::vector<std::pair<double, double>>{{std::nan(""), 1}, {inf, 1}, {-inf, 1}, {1, std::nan("")}, {1, inf}}) {
    // AddN takes the count before the value, the reverse of the order in the pair.
    Error err = d.AddN(weight, value);
    EXPECT_EQ(err, ErrTDigestNaN());
    EXPECT_EQ(err.Message(), "invalid value ignored in t-digest");
  }
  // The 3 must be all that is left. A refused infinity that still reached the stored extremes
  // would show up in Min or Max.
  EXPECT_EQ(d.UnmergedCount(), 1u);
  EXPECT_EQ(d.Min(), 3);
  EXPECT_EQ(d.Max(), 3);
  // Zero is a finite weight, so it is accepted, unlike the weights above.
  EXPECT_FALSE(d.AddN(0, 4));
}

TEST(TDigestTest, AnswersQuantilesOfSmallDigests) {
  TDigest empty;
  EXPECT_EQ(empty.Quantile(0.5), 0);

  TDigest one;
  ASSERT_FALSE(one.Add(10));
  for (double q : {0.0, 0.01, 0.5, 0.99, 1.0}) EXPECT_EQ(one.Quantile(q), 10) << q;
  for (double q : {1.5, -0.1}) {
    double v = one.Quantile(q);
    EXPECT_TRUE(std::isnan(v)) << q;
    // The bits are compared because not-a-number equals nothing, itself included; this pins the
    // exact payload returned.
    EXPECT_EQ(std::bit_cast<uint64_t>(v), 0x7ff8000000000001u);
  }

  TDigest rounded(TDigestOptions().SetPrecision(2));
  ASSERT_FALSE(rounded.Add(1.23456));
  // Precision 2 scales by 100: 1.23456 becomes 123.456, is cut to 123 and comes back as 1.23.
  EXPECT_EQ(rounded.Quantile(0.5), 1.23);
  // Precision 0 switches truncation off; it does not cut to whole numbers.
  TDigest raw(TDigestOptions().SetPrecision(0));
  ASSERT_FALSE(raw.Add(1.23456));
  EXPECT_EQ(raw.Quantile(0.5), 1.23456);
}

TEST(TDigestTest, EstimatesQuantilesOfLargeDistributions) {
  // The fixed seed keeps the generator's sequence the same from run to run.
  std::mt19937_64 rng(11);
  std::vector<double> values;
  std::uniform_real_distribution<double> uniform(0, 1000);
  for (int i = 0; i < 100000; ++i) values.push_back(uniform(rng));
  std::normal_distribution<double> normal(0, 1);
  std::vector<double> gaussian;
  for (int i = 0; i < 100000; ++i) gaussian.push_back(normal(rng));

  for (const auto* data : {&values, &gaussian}) {
    TDigest d(TDigestOptions().SetCompression(100).SetPrecision(0));
    for (double v : *data) ASSERT_FALSE(d.Add(v));
    std::vector<double> sorted = *data;
    std::sort(sorted.begin(), sorted.end());
    // The tolerance is a share of the spread, so one factor serves both data sets: the uniform one
    // spans nearly 1000 and gets about 5.
    double range = sorted.back() - sorted.front();
    for (double q : {0.001, 0.01, 0.25, 0.5, 0.75, 0.99, 0.999}) {
      // The exact answer is the element at the truncated rank: for q 0.25, 0.25 * 99999 = 24999.75
      // picks index 24999.
      double exact = sorted[static_cast<size_t>(q * (sorted.size() - 1))];
      EXPECT_NEAR(d.Quantile(q), exact, range * 0.005) << "q " << q;
    }
    // The extremes must match exactly, which also needs the precision of 0 set above.
    EXPECT_EQ(d.Min(), sorted.front());
    EXPECT_EQ(d.Max(), sorted.back());
    std::vector<Centroid> centroids;
    d.CompressAndCopyCentroids(centroids);
    EXPECT_LE(centroids.size(), static_cast<size_t>(d.MergedCapacity()));
    EXPECT_TRUE(std::is_sorted(centroids.begin(), centroids.end(),
                               [](const Centroid& a, const Centroid& b) { return a.mean < b.mean; }));
    double weight = 0;
    for (const Centroid& c : centroids) weight += c.weight;
    EXPECT_EQ(weight, 100000);
  }
}

TEST(TDigestTest, SampledWeights) {
  // Pairs of rate and expected weight: 1 / 0.3 is 3.33 and gives 3, while 1 / 2 is 0.5 and gives
  // 0. The weightless centroid must still be listed.
  const std::vector<std::pair<double, double>> cases = {{0.25, 4}, {0.3, 3}, {0, 1}, {-1, 1}, {1, 1}, {2, 0}};
  for (const auto& [rate, weight] : cases) {
    TDigest d;
    ASSERT_FALSE(d.AddSampled(7, rate));
    std::vector<Centroid> centroids;
    d.CompressAndCopyCentroids(centroids);
    EXPECT_EQ(centroids, (std::vector<Centroid>{{7, weight}})) << rate;
  }
}

TEST(TDigestTest, EqualMeansTakeMergedCentroidFirst) {
  TDigest d;
  ASSERT_FALSE(d.AddN(1, 5));
  std::vector<Centroid> centroids;
  d.CompressAndCopyCentroids(centroids);
  // The copy above has compressed the weight 1 centroid into the merged list, so this one ties
  // with it on the mean from the unmerged side.
  ASSERT_FALSE(d.AddN(1000, 5));
  d.CompressAndCopyCentroids(centroids);
  EXPECT_EQ(centroids, (std::vector<Centroid>{{5, 1}, {5, 1000}}));
}

// Zero weights come from sample rates above 1; they must not turn a shipped mean into not-a-number.
TEST(TDigestTest, WeightlessCentroidsKeepMeansFinite) {
  TDigest d;
  ASSERT_FALSE(d.AddN(0, 1));
  ASSERT_FALSE(d.AddN(0, 2));
  // The weightless centroids have the lowest means, so a plain weighted mean over those two alone
  // would be 0 / 0.
  ASSERT_FALSE(d.AddN(5, 3));
  std::vector<Centroid> centroids;
  d.CompressAndCopyCentroids(centroids);
  double weight = 0;
  for (const Centroid& c : centroids) {
    EXPECT_TRUE(std::isfinite(c.mean)) << c.mean;
    weight += c.weight;
  }
  EXPECT_EQ(weight, 5);
}

TEST(TDigestTest, MergesAndResets) {
  TDigest a;
  TDigest b;
  for (int i = 1; i <= 50; ++i) ASSERT_FALSE(a.Add(i));
  for (int i = 51; i <= 100; ++i) ASSERT_FALSE(b.Add(i));
  size_t b_unmerged = b.UnmergedCount();
  ASSERT_FALSE(a.Merge(b));
  EXPECT_EQ(b.UnmergedCount(), b_unmerged);
  EXPECT_EQ(a.Min(), 1);
  EXPECT_EQ(a.Max(), 100);
  EXPECT_NEAR(a.Quantile(0.5), 50, 2);

  // Source and destination are one object here, so Merge reads lists that its own additions
  // change. Each centroid must still count once more, taking the weight from 100 to 200.
  ASSERT_FALSE(a.Merge(a));
  std::vector<Centroid> centroids;
  a.CompressAndCopyCentroids(centroids);
  double weight = 0;
  for (const Centroid& c : centroids) weight += c.weight;
  EXPECT_EQ(weight, 200);

  a.Reset();
  EXPECT_EQ(a.Quantile(0.5), 0);
  EXPECT_EQ(a.MergedCapacity(), 127);
  // A negative value exposes extremes left over from before the reset, or a zero taken for a real
  // maximum.
  ASSERT_FALSE(a.Add(-3));
  EXPECT_EQ(a.Min(), -3);
  EXPECT_EQ(a.Max(), -3);
}

}  // namespace
}  // namespace quorv::lines

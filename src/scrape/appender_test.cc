/*
 * Feeds limited appenders samples and histograms and compares the returned errors, where a false
 * value means accepted. What passes the limits lands in a RecordingAppender. FlushAndWait ends a
 * scrape, so the calls on either side of it show which state lasts for one scrape. The clock is
 * injected, which makes the time bounds exact.
 */
#include "scrape/appender.h"

#include <gtest/gtest.h>

#include <cmath>

#include "scrape/errors.h"
#include "scrape/scrape_config.h"
#include "scrape/target.h"
#include "scrape/testing/recording_appender.h"

namespace quorv::scrape {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAppender;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
NowFn FixedNow() {
  return [] { return kNow; };
}

int64_t Ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TEST(LimitAppenderTest, SampleLimitCountsNonStaleFloatsPerScrape) {
  auto base = std::make_shared<RecordingAppender>();
  auto app = WrapWithLimits(base, {.SampleLimit = 3}, FixedNow());
  auto ls = labels::Labels::FromStrings("__name__", "a");
  const int64_t t = Ms(kNow);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(app->Add(ExposureFormat::kPrometheusText, {}, ls, t, i));
  EXPECT_FALSE(app->Add(ExposureFormat::kPrometheusText, {}, ls, t, StaleNaN()));
  // The three floats have used up the limit; a stale marker before or after this spends nothing
  // and still passes.
  EXPECT_EQ(app->Add(ExposureFormat::kPrometheusText, {}, ls, t, 4), ErrSampleLimit());
  EXPECT_FALSE(app->Add(ExposureFormat::kPrometheusText, {}, ls, t, StaleNaN()));
  // Another NaN is a sample like any other.
  EXPECT_EQ(app->Add(ExposureFormat::kPrometheusText, {}, ls, t, std::nan("")), ErrSampleLimit());
  histogram::Histogram h;
  EXPECT_FALSE(app->AddHistogram(ExposureFormat::kPrometheusText, {}, ls, t, &h, nullptr));
  EXPECT_FALSE(app->FlushAndWait());
  // 3 floats, 2 stale markers and 1 histogram: the two refused samples never reached the base.
  EXPECT_EQ(base->samples().size(), 6u);
  // The flush reset the count: three fit again and the fourth is refused.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(app->Add(ExposureFormat::kPrometheusText, {}, ls, t, i));
  EXPECT_TRUE(app->Add(ExposureFormat::kPrometheusText, {}, ls, t, 9));
}

TEST(LimitAppenderTest, TimeLimitIsAnchoredAtTheFirstAdd) {
  auto base = std::make_shared<RecordingAppender>();
  auto now = std::make_shared<std::chrono::system_clock::time_point>(kNow);
  auto app = WrapWithLimits(base, {}, [now] { return *now; });
  auto ls = labels::Labels::FromStrings("__name__", "a");
  const int64_t limit = Ms(kNow + 10min);
  EXPECT_FALSE(app->Add(ExposureFormat::kPrometheusText, {}, ls, limit, 1));
  // The bound is inclusive: exactly 10 minutes ahead passes, one millisecond more does not.
  EXPECT_EQ(app->Add(ExposureFormat::kPrometheusText, {}, ls, limit + 1, 1), ErrOutOfBounds());
  // Only the future is bounded, and only for floats: the histogram an hour ahead passes too.
  EXPECT_FALSE(app->Add(ExposureFormat::kPrometheusText, {}, ls, Ms(kNow - 24h * 365), 1));
  histogram::Histogram h;
  EXPECT_FALSE(app->AddHistogram(ExposureFormat::kPrometheusText, {}, ls, Ms(kNow + 1h), &h, nullptr));
  // The clock moved on during the scrape: the bound stays where the first Add put it.
  *now = kNow + 2min;
  // Had the bound followed the clock, it would be kNow + 12min and this would pass.
  EXPECT_EQ(app->Add(ExposureFormat::kPrometheusText, {}, ls, Ms(kNow + 11min), 1), ErrOutOfBounds());
  EXPECT_FALSE(app->FlushAndWait());
  // The first Add after the flush sets a new bound, kNow + 12min, so the same timestamp fits.
  EXPECT_FALSE(app->Add(ExposureFormat::kPrometheusText, {}, ls, Ms(kNow + 11min), 1));
}

histogram::Histogram ExpHistogram(int32_t schema, int n) {
  histogram::Histogram h;
  h.schema = schema;
  h.positive_spans = {{0, static_cast<uint32_t>(n)}};
  int64_t prev = 0;
  for (int i = 0; i < n; ++i) {
    h.positive_buckets.push_back(1 - prev);  // every bucket holds 1: deltas 1, 0, 0, ...
    prev = 1;
  }
  return h;
}

TEST(LimitAppenderTest, BucketLimitAndMaxSchema) {
  auto base = std::make_shared<RecordingAppender>();
  auto ls = labels::Labels::FromStrings("__name__", "h");
  auto app = WrapWithLimits(base, {.NativeHistogramBucketLimit = 10}, FixedNow());
  auto h = ExpHistogram(3, 25);
  ASSERT_FALSE(app->AddHistogram(ExposureFormat::kPrometheusText, {}, ls, 0, &h, nullptr));
  EXPECT_LE(h.positive_buckets.size(), 10u);
  // Each step down in schema merges buckets in pairs, in the caller's histogram: indexes 0..24 at
  // schema 3 become 0..12 at schema 2, still 13 buckets, then 0..6 at schema 1, which is 7.
  EXPECT_EQ(h.schema, 1);
  int64_t total = 0, abs = 0;
  // The buckets hold deltas, so abs rebuilds each count; merging must keep all 25 observations.
  for (int64_t d : h.positive_buckets) total += (abs += d);
  EXPECT_EQ(total, 25);

  // Schema -4 is the coarsest, so no merge can bring 25 buckets down to 10.
  auto wide = ExpHistogram(-4, 25);
  EXPECT_EQ(app->AddHistogram(ExposureFormat::kPrometheusText, {}, ls, 0, &wide, nullptr), ErrBucketLimit());
  // At schema -53 the bucket limit does not apply: all 25 buckets stay.
  auto custom = ExpHistogram(-53, 25);
  EXPECT_FALSE(app->AddHistogram(ExposureFormat::kPrometheusText, {}, ls, 0, &custom, nullptr));
  EXPECT_EQ(custom.positive_buckets.size(), 25u);

  auto schema_app = WrapWithLimits(base, {.NativeHistogramMaxSchema = MaxSchemaFromBucketFactor(1.1)}, FixedNow());
  histogram::FloatHistogram fh;
  fh.schema = 5;
  fh.positive_spans = {{-3, 8}};
  fh.positive_buckets = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_FALSE(schema_app->AddHistogram(ExposureFormat::kPrometheusText, {}, ls, 0, nullptr, &fh));
  EXPECT_EQ(fh.schema, 2);
  // Indexes -3..4 at schema 5 fall into ((i-1)>>3)+1: -3..0 -> 0, 1..4 -> 1.
  EXPECT_EQ(fh.positive_spans, (std::vector<histogram::Span>{{0, 2}}));
  EXPECT_EQ(fh.positive_buckets, (std::vector<double>{10, 26}));
  histogram::FloatHistogram coarse;
  coarse.schema = 1;
  coarse.positive_spans = {{0, 1}};
  coarse.positive_buckets = {3};
  ASSERT_FALSE(schema_app->AddHistogram(ExposureFormat::kPrometheusText, {}, ls, 0, nullptr, &coarse));
  // The maximum only ever lowers a schema: 1 is below 2 and stays.
  EXPECT_EQ(coarse.schema, 1);
}

// The result is the finest schema whose growth factor 2^(2^-schema) is at least f, held within
// -4..8. For 1.1, schema 3 grows by about 1.09, too little, and schema 2 by about 1.19, so 2 is
// wanted.
TEST(LimitAppenderTest, SchemaFromBucketFactor) {
  struct Case {
    double f;
    int32_t want;
  };
  for (const Case& c : {Case{0, 8}, Case{1, 8}, Case{1.00271, 8}, Case{1.003, 7}, Case{1.01, 6}, Case{1.1, 2},
                        Case{1.5, 0}, Case{2, 0}, Case{4, -1}, Case{16, -2}, Case{65536, -4}, Case{1e9, -4}}) {
    EXPECT_EQ(MaxSchemaFromBucketFactor(c.f), c.want) << c.f;
  }
}

TEST(LimitAppenderTest, FactoryBuildsOneChainPerCall) {
  int calls = 0;
  auto base_factory = [&](const Target&, const ScrapeConfig&) -> std::shared_ptr<OptimizedAppender> {
    ++calls;
    return std::make_shared<RecordingAppender>();
  };
  auto f = NewLimitedAppenderFactory(base_factory, {.SampleLimit = 1}, FixedNow());
  ScrapeConfig cfg;
  Target target(labels::Labels::FromStrings("instance", "a"), {}, {}, {});
  auto a = f(target, cfg);
  auto b = f(target, cfg);
  EXPECT_NE(a, b);
  EXPECT_EQ(calls, 2);
  auto ls = labels::Labels::FromStrings("__name__", "a");
  EXPECT_FALSE(a->Add(ExposureFormat::kPrometheusText, {}, ls, 0, 1));
  EXPECT_TRUE(a->Add(ExposureFormat::kPrometheusText, {}, ls, 0, 1));
  // b counts for itself: the sample that used up a's limit of 1 costs it nothing.
  EXPECT_FALSE(b->Add(ExposureFormat::kPrometheusText, {}, ls, 0, 1));
}

}  // namespace
}  // namespace quorv::scrape

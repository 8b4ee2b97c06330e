/*
 * Checks that Options setters change only the copy they return, and that timers sample and choose
 * their kind as the options ask. A capturing reporter behind a root scope shows what was recorded.
 * One sampling test replaces the random source with a set number, so each keep or drop is certain;
 * the last test draws at random and accepts a range.
 */
#include "core/instrument/options.h"

#include <gtest/gtest.h>

#include "core/instrument/testing/capturing_reporter.h"
#include "core/instrument/timer.h"
#include "core/log/default_logger.h"

namespace quorv::instrument {
namespace {

TEST(OptionsTest, DefaultsAndCopyingSetters) {
  Options o = NewOptions();
  // Addresses are compared because Logger has to return the same instance, not an equal copy.
  EXPECT_EQ(&o.Logger(), &log::DefaultLogger());
  EXPECT_EQ(&o.Logger(), &NewOptions().Logger());
  EXPECT_FALSE(o.HasSampledLogger());
  EXPECT_TRUE(o.MetricsScope().IsNoop());
  EXPECT_EQ(o.ReportInterval(), std::chrono::seconds(1));
  EXPECT_TRUE(o.CustomBuildTags().empty());
  EXPECT_EQ(o.GetTimerOptions().type, TimerOptions::TimerType::kStandard);
  EXPECT_EQ(o.GetTimerOptions().standard_sample_rate, 0);
  EXPECT_FALSE(o.GetProfiler()->StartCPUProfile("x"));
  EXPECT_EQ(o.PromRegistry(), nullptr);

  // A logger built from null still counts as set, so Logger returns it and not the process
  // default.
  log::Logger mine(nullptr);
  Options changed = o.SetLogger(mine)
                        .SetReportInterval(std::chrono::seconds(5))
                        .SetCustomBuildTags({{"a", "b"}})
                        .SetPrometheusRegistry(std::make_shared<prom::Registry>());
  EXPECT_NE(&changed.Logger(), &log::DefaultLogger());
  EXPECT_EQ(changed.ReportInterval(), std::chrono::seconds(5));
  EXPECT_EQ(changed.CustomBuildTags().at("a"), "b");
  EXPECT_NE(changed.PromRegistry(), nullptr);
  // The receiver keeps what it had.
  EXPECT_EQ(&o.Logger(), &log::DefaultLogger());
  EXPECT_EQ(o.ReportInterval(), std::chrono::seconds(1));
  EXPECT_TRUE(o.CustomBuildTags().empty());
  EXPECT_EQ(o.PromRegistry(), nullptr);
}

TEST(TimerTest, SampleThresholds) {
  // The threshold is (1 - rate) times 2^24: 0.5 gives 8388608 and 0.25 gives 12582912. At 1e-9 the
  // product rounds to 2^24 itself, which a 24-bit draw cannot reach.
  EXPECT_EQ(SampledTimerThreshold(0.5), 8388608u);
  EXPECT_EQ(SampledTimerThreshold(0.25), 12582912u);
  EXPECT_EQ(SampledTimerThreshold(1e-9), 16777216u);  // keeps nothing
  for (double unsampled : {0.0, -0.5, 1.0, 1.5}) EXPECT_FALSE(SampledTimerThreshold(unsampled)) << unsampled;
  // The top 24 bits decide.
  EXPECT_FALSE(SampledTimerKeeps(8388608, (8388607u << 8) | 0xff));
  // A draw equal to the threshold is kept. The one below it is dropped even with its low 8 bits
  // all set.
  EXPECT_TRUE(SampledTimerKeeps(8388608, 8388608u << 8));
  EXPECT_TRUE(SampledTimerKeeps(8388608, 0xffffffffu));
}

// TestRandom returns this number, so setting it before a call decides that call's draw.
uint32_t next_random = 0;
uint32_t TestRandom() { return next_random; }

TEST(TimerTest, SampledTimerKeepsOnlyChosenEvents) {
  auto reporter = std::make_shared<testing::CapturingReporter>();
  auto [root, closer] = scope::NewRootScope({.reporter = reporter}, scope::Duration::zero());
  scope::Timer t = NewSampledTimer(root.Timer("t"), *SampledTimerThreshold(0.5), TestRandom);
  next_random = 8388607u << 8;  // dropped
  t.Record(std::chrono::seconds(1));
  // The draw is made at Start: a dropped one gives a null stopwatch, whose Stop records nothing.
  scope::Stopwatch dropped = t.Start();
  EXPECT_TRUE(dropped.IsNull());
  dropped.Stop();
  next_random = 8388608u << 8;  // kept
  t.Record(std::chrono::seconds(2));
  scope::Stopwatch kept = t.Start();
  EXPECT_FALSE(kept.IsNull());
  next_random = 0;  // stopping a kept stopwatch records whatever the next draw says
  kept.Stop();
  auto values = reporter->TimerValues("t");
  // Only the 2 s recording and the kept stopwatch arrive.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], std::chrono::seconds(2));
  EXPECT_FALSE(closer());
}

TEST(TimerTest, NewTimerChoosesTheKind) {
  auto reporter = std::make_shared<testing::CapturingReporter>();
  auto [root, closer] = scope::NewRootScope({.reporter = reporter}, scope::Duration::zero());
  TimerOptions hist{.type = TimerOptions::TimerType::kHistogram, .histogram_buckets = scope::Buckets::Values({1})};
  hist.NewTimer(root, "h").Record(std::chrono::milliseconds(1500));
  // A rate of 1 lies outside the open range (0, 1), so this is a plain timer that keeps its
  // recording.
  NewTimer(root, "plain", TimerOptions{.standard_sample_rate = 1}).Record(std::chrono::seconds(1));
  scope::Timer sampled = NewTimer(root, "sampled", TimerOptions{.standard_sample_rate = 0.5});
  for (int i = 0; i < 4000; ++i) sampled.Record(std::chrono::seconds(1));
  scope::Timer plain = NewTimer(root, "plain", {});
  plain.RecordStopwatch(scope::Clock::now());
  EXPECT_EQ(reporter->HistogramValues("h"), std::vector<double>{1.5});
  EXPECT_EQ(reporter->TimerValues("plain").size(), 2u);
  size_t n = reporter->TimerValues("sampled").size();
  // About 2000 of 4000 are expected, with a standard deviation near 32. The bounds lie 400 away on
  // each side, so chance alone will hardly break them.
  EXPECT_GT(n, 1600u);
  EXPECT_LT(n, 2400u);
  EXPECT_FALSE(closer());
}

}  // namespace
}  // namespace quorv::instrument

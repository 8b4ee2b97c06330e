#include "core/log/sampler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log/build.h"
#include "core/log/testing/log_test_util.h"

namespace quorv::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ManualClock;

struct Fixture {
  std::shared_ptr<MemorySink> out = std::make_shared<MemorySink>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1700000000000000000);
  Logger logger;
  LoggerConfig config;

  Fixture() {
    BuildOptions options;
    options.stdout_sink = out;
    options.clock = clock;
    auto built = BuildLoggerAndReturnConfig({}, options);
    logger = built->logger;
    config = built->config;
  }

  // The "i" field of each line written.
  std::vector<int> Written() const {
    std::vector<int> ids;
    for (const auto& line : out->Lines()) ids.push_back(nlohmann::json::parse(line)["i"]);
    return ids;
  }
};

TEST(SamplerTest, FirstHundredThenEveryHundredthPerSecond) {
  Fixture f;
  for (int i = 1; i <= 101; ++i) f.logger.Info("same", {Int("i", i)});
  EXPECT_EQ(f.out->Lines().size(), 100u);  // the 101st is dropped
  for (int i = 102; i <= 300; ++i) f.logger.Info("same", {Int("i", i)});
  std::vector<int> written = f.Written();
  ASSERT_EQ(written.size(), 102u);
  EXPECT_EQ(written[99], 100);
  EXPECT_EQ(written[100], 200);
  EXPECT_EQ(written[101], 300);

  // Other messages and other levels have counts of their own.
  f.logger.Info("other", {Int("i", -1)});
  f.logger.Warn("same", {Int("i", -2)});
  EXPECT_EQ(f.out->Lines().size(), 104u);

  // A new window starts once the second is over.
  f.clock->Advance(milliseconds(999));
  f.logger.Info("same", {Int("i", 301)});
  EXPECT_EQ(f.out->Lines().size(), 104u);
  f.clock->Advance(milliseconds(1));
  f.logger.Info("same", {Int("i", 302)});
  EXPECT_EQ(f.Written().back(), 302);
}

TEST(SamplerTest, LevelDecidesBeforeCounting) {
  Fixture f;
  // Debug entries are below the level: they must not use up the first hundred once Debug is turned on.
  for (int i = 0; i < 500; ++i) f.logger.Debug("d", {Int("i", i)});
  f.config.level.Set(Level::kDebug);
  for (int i = 0; i < 100; ++i) f.logger.Debug("d", {Int("i", i)});
  EXPECT_EQ(f.out->Lines().size(), 100u);
}

TEST(SamplerTest, LowSampledTwin) {
  Fixture f;
  Logger base = f.logger.Named("scrape").With({String("component", "scraper")});
  Logger twin = WithLowSampling(base);

  // 150 entries within one window: the 1st and the 101st appear.
  for (int i = 1; i <= 150; ++i) twin.Info("hot", {Int("i", i)});
  EXPECT_EQ(f.Written(), (std::vector<int>{1, 101}));
  auto first = nlohmann::json::parse(f.out->Lines()[0]);
  EXPECT_EQ(first["logger"], "scrape");
  EXPECT_EQ(first["component"], "scraper");

  // Once a second for 30 seconds: once in each 10-second window.
  f.out->Clear();
  for (int i = 0; i < 30; ++i) {
    twin.Info("tick", {Int("i", i)});
    f.clock->Advance(seconds(1));
  }
  EXPECT_EQ(f.Written(), (std::vector<int>{0, 10, 20}));

  // The level is shared.
  EXPECT_FALSE(twin.Enabled(Level::kDebug));
  f.config.level.Set(Level::kDebug);
  EXPECT_TRUE(twin.Enabled(Level::kDebug));
}

TEST(SamplerTest, TwinEntriesPassBothSamplers) {
  Fixture f;
  Logger twin = WithLowSampling(f.logger);
  for (int i = 1; i <= 100; ++i) f.logger.Info("shared", {Int("i", i)});
  twin.Info("shared", {Int("i", 0)});  // first for the twin, 101st for the logger's own sampler
  EXPECT_EQ(f.out->Lines().size(), 100u);
  twin.Info("fresh", {Int("i", 0)});
  EXPECT_EQ(f.out->Lines().size(), 101u);
}

TEST(SamplerTest, OptionsAreChecked) {
  SamplerOptions bad;
  bad.tick = seconds(0);
  EXPECT_FALSE(SamplerCore::New(Nop().core(), {}).has_value());
  auto out = std::make_shared<MemorySink>();
  LoggerConfig cfg;
  cfg.sampling.reset();
  cfg.output_paths = {"stdout"};
  BuildOptions options;
  options.stdout_sink = out;
  auto logger = NewLogger(cfg, options);
  ASSERT_TRUE(logger.has_value());
  EXPECT_FALSE(SamplerCore::New(logger->core(), bad).has_value());
  EXPECT_FALSE(WithLowSampling(Nop()).core());
}

}  // namespace
}  // namespace quorv::log

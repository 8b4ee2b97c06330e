/*
 * Checks that an error from the scrape manager's intake reaches the log with the discoverer's
 * component name. A fake scraper supplies a manager whose Run() fails immediately, and a capturing
 * log core holds the entries for the test to search.
 */
#include "discovery/discoverer.h"

#include <gtest/gtest.h>

#include "base/testutil/eventually.h"
#include "core/instrument/testing/capturing_logger.h"
#include "discovery/prometheus/testing/parse_util.h"

namespace quorv::discovery {
namespace {

// A scrape manager whose intake ends at once with an error.
class FailingRunManager final : public scrape::PrometheusManager {
 public:
  // Succeeds so that Start() gets as far as launching the thread that calls Run().
  Error ApplyConfig(const scrape::PrometheusConfig&) override { return {}; }
  // Returns without receiving from the channel, so a hand-over that is waiting there is released
  // when Stop() closes it.
  Error Run(scrape::TargetSetsChannel&) override { return errors::New("intake broke"); }
  std::map<std::string, std::shared_ptr<const scrape::ScrapeConfig>> ScrapeConfigs() override { return {}; }
  void Stop() override {}
  std::map<std::string, std::vector<std::shared_ptr<scrape::Target>>> TargetsActive() override { return {}; }
};

// Only PrometheusManager() matters to the discoverer; the other methods are there to satisfy the
// interface.
class FakeScraper final : public Scraper {
 public:
  Error Close() override { return {}; }
  std::vector<Job> Jobs() override { return {}; }
  scrape::PrometheusManager& PrometheusManager() override { return mgr_; }
  Error SetJobGenerators(std::vector<std::shared_ptr<JobGenerator>>) override { return {}; }
  Error SetJobs(std::vector<Job>, const std::vector<config::JobConfiguration>&) override { return {}; }

 private:
  FailingRunManager mgr_;
};

TEST(DiscovererTest, ScrapeManagerRunErrorIsLoggedUnderItsName) {
  auto core = std::make_shared<instrument::testing::CapturingCore>();
  auto configs = prometheus::testing::ParseAndComplete("[{job_name: a, static_configs: [{targets: ['h:1']}]}]");
  ASSERT_TRUE(configs.has_value()) << configs.error().Message();
  // Declared before the discoverer and so destroyed after it, which the unowned pointer in the
  // options requires.
  FakeScraper scraper;
  DiscovererOptions o;
  o.instrument_options = instrument::NewOptions().SetLogger(log::Logger(core));
  o.scrape_configs = std::move(*configs);
  o.scraper = &scraper;
  auto d = NewDiscoverer(std::move(o));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  ASSERT_TRUE((*d)->Start().has_value());

  // Returns a copy of the first entry with this message, so the result does not depend on the list
  // it was found in.
  auto find = [&](std::string_view msg) -> std::optional<instrument::testing::LoggedEntry> {
    for (const auto& e : core->Entries()) {
      if (e.message == msg) return e;
    }
    return std::nullopt;
  };
  // The warning is logged on the discoverer's own thread and may come after Start() has returned,
  // hence the polling.
  ASSERT_TRUE(testutil::Eventually([&] { return find("error running Prometheus scrape manager").has_value(); }));
  const auto e = *find("error running Prometheus scrape manager");
  EXPECT_EQ(e.level, log::Level::kWarn);
  EXPECT_EQ(e.Field("error"), "intake broke");
  // This field is not part of the warning call; it comes from the logger that the constructor
  // derives with With().
  EXPECT_EQ(e.Field("component"), "prometheusdiscovery");
  (*d)->Stop();
}

}  // namespace
}  // namespace quorv::discovery

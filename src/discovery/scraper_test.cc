/*
 * Tests the scraper facade with fake scrape managers, so that the configurations it applies can be
 * inspected and failures can be forced. Fixture wires a facade to FakeManager, whose record tells
 * how many updates reached the manager and in what shape. Since the fakes' Run returns at once,
 * nothing drains the target channel, and a facade takes only kTargetsUpdateChannelSize changes
 * before it refuses one. NewScrape, NewTargetSet and DebugSampleMetricEvery are also called
 * directly, and two tests catch the factory given to the manager to see what appenders receive.
 */
#include "discovery/scraper.h"

#include <gtest/gtest.h>

#include "core/instrument/scope/scope.h"
#include "core/instrument/testing/capturing_logger.h"
#include "core/instrument/testing/capturing_reporter.h"

namespace quorv::discovery {
namespace {

// Records what the facade applies; never takes target sets, so the facade's channel fills up.
class FakeManager final : public scrape::PrometheusManager {
 public:
  // The vector is not owned and has to outlive the manager. It is written without a lock, as
  // updates come from the test's own thread.
  explicit FakeManager(std::vector<scrape::PrometheusConfig>* applied) : applied_(applied) {}
  Error ApplyConfig(const scrape::PrometheusConfig& cfg) override {
    applied_->push_back(cfg);
    return {};
  }
  Error Run(scrape::TargetSetsChannel&) override { return {}; }
  std::map<std::string, std::shared_ptr<const scrape::ScrapeConfig>> ScrapeConfigs() override { return {}; }
  void Stop() override {}
  std::map<std::string, std::vector<std::shared_ptr<scrape::Target>>> TargetsActive() override { return {}; }

 private:
  std::vector<scrape::PrometheusConfig>* applied_;
};

// The vector applied is declared before scraper so that it is destroyed after it, because the
// manager inside scraper keeps a pointer to it. For the same reason a Fixture must not be moved.
struct Fixture {
  std::vector<scrape::PrometheusConfig> applied;
  std::unique_ptr<Scraper> scraper;

  explicit Fixture(ScraperOptions extra = {}) {
    auto s = NewPrometheusScraper(
        extra.WithAppenderFactory([](auto&, auto&, auto&) { return nullptr; })
            .WithInstrumentOptions(instrument::NewOptions())
            .WithPromManager([this](scrape::AppenderFactoryFn) -> Result<std::unique_ptr<scrape::PrometheusManager>> {
              return std::make_unique<FakeManager>(&applied);
            }));
    // ASSERT cannot be used in a constructor, so a failure leaves scraper null and it is up to the
    // test to check it.
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (s) scraper = std::move(*s);
  }
};

Job MakeJob(std::string name, std::string address) {
  return NewJob({.name = std::move(name), .targets = {Target{.address = address, .instance_name = address}}});
}

// Each call adds one more option, so each error shows what is checked next. The constructor
// ok_ctor fails with a message of its own, unused, which would appear if a call got as far as
// building the manager.
TEST(ScraperTest, ValidationMessages) {
  auto ok_ctor = [](scrape::AppenderFactoryFn) -> Result<std::unique_ptr<scrape::PrometheusManager>> {
    return Fail(errors::New("unused"));
  };
  auto factory = [](auto&, auto&, auto&) -> std::shared_ptr<scrape::OptimizedAppender> { return nullptr; };
  EXPECT_EQ(NewPrometheusScraper({}).error().Message(), "requires appender factory");
  EXPECT_EQ(NewPrometheusScraper(ScraperOptions{}.WithAppenderFactory(factory)).error().Message(),
            "requires new manager constructor");
  EXPECT_EQ(
      NewPrometheusScraper(ScraperOptions{}.WithAppenderFactory(factory).WithPromManager(ok_ctor)).error().Message(),
      "requires instrument options");
  // The required options are all there now, so the error comes from compiling the job configs,
  // still ahead of the manager.
  config::JobConfiguration dup{.name = "d"};
  EXPECT_EQ(NewPrometheusScraper(ScraperOptions{}
                                     .WithAppenderFactory(factory)
                                     .WithPromManager(ok_ctor)
                                     .WithInstrumentOptions(instrument::NewOptions())
                                     .WithStaticJobConfigs({dup, dup}))
                .error()
                .Message(),
            "duplicate job config name: d");
}

TEST(ScraperTest, UnchangedJobsApplyNothing) {
  Fixture f;
  ASSERT_TRUE(f.scraper);
  // A new facade has no tasks and an empty list builds none, so even the first call counts as
  // unchanged.
  EXPECT_FALSE(f.scraper->SetJobs({}, {}));
  EXPECT_TRUE(f.applied.empty());

  const std::vector<Job> jobs = {MakeJob("a", "h:1")};
  EXPECT_FALSE(f.scraper->SetJobs(jobs, {}));
  EXPECT_FALSE(f.scraper->SetJobs(jobs, {}));
  // Three successful calls, one applied configuration: only the first list with a job differed
  // from what was in force.
  EXPECT_EQ(f.applied.size(), 1u);
  EXPECT_EQ(f.scraper->Jobs().size(), 1u);

  config::JobConfiguration dup{.name = "d"};
  // The configs are compiled before the jobs are compared, so the error shows although the jobs
  // are unchanged.
  EXPECT_EQ(f.scraper->SetJobs(jobs, {dup, dup}).Message(), "duplicate job config name: d");
}

TEST(ScraperTest, FullChannelRollsBack) {
  Fixture f;
  ASSERT_TRUE(f.scraper);
  // The address differs each time because an unchanged list would be a no-op and take no slot in
  // the channel.
  for (size_t i = 0; i < kTargetsUpdateChannelSize; ++i) {
    ASSERT_FALSE(f.scraper->SetJobs({MakeJob("a", fmt::format("h:{}", i))}, {}));
  }
  Error err = f.scraper->SetJobs({MakeJob("b", "h:99")}, {});
  EXPECT_EQ(err.Message(), "scrape apply failed");
  // Eight accepted updates, then the configuration for b, then the rollback: 8 + 2 = 10.
  ASSERT_EQ(f.applied.size(), kTargetsUpdateChannelSize + 2);
  // The configuration re-applied is the previous one, and the last jobs stay those of the last success.
  ASSERT_EQ(f.applied.back().scrape_configs.size(), 1u);
  EXPECT_EQ(f.applied.back().scrape_configs[0].job_name, "a");
  ASSERT_EQ(f.scraper->Jobs().size(), 1u);
  // The last update accepted was the one with i = 7, so its address is h:7.
  EXPECT_EQ(f.scraper->Jobs()[0].targets[0].address, fmt::format("h:{}", kTargetsUpdateChannelSize - 1));
}

// Options are set in different layers to show which one wins: scrape.defaults lies lowest, then
// the job's own options, then the entry of the same name. The timeout goes from 5s on the job to
// 3s in the entry, and the 20s interval survives because nothing above sets it.
TEST(ScraperTest, OptionLayering) {
  config::ScrapeOptionsConfiguration defaults;
  defaults.scrape_interval = std::chrono::seconds(20);
  defaults.scheme = "https";
  config::JobConfiguration entry{.name = "a"};
  entry.options.metrics_path = "/from-jobs";
  entry.options.scrape_timeout = std::chrono::seconds(3);

  labels::Configuration own_rule;
  own_rule.target_label = "own";
  labels::Configuration entry_rule;
  entry_rule.target_label = "entry";
  entry.options.metric_relabels = std::vector{entry_rule};

  Job job = MakeJob("a", "h:1");
  job.options.path = "/own";
  job.options.scrape_timeout = std::chrono::seconds(5);
  job.options.scheme = "http";
  job.process_options.metric_relabel_configs = {*relabel::NewConfig(own_rule)};

  auto compiled = ProcessJobConfigs({entry});
  ASSERT_TRUE(compiled.has_value());
  auto task = NewScrape(job, *NewJobConfigFromOptions(defaults), *compiled, {});
  EXPECT_EQ(task.config.job_name, "a");
  EXPECT_EQ(task.config.metrics_path, "/from-jobs");
  EXPECT_EQ(task.config.scrape_timeout, std::chrono::seconds(3));
  EXPECT_EQ(task.config.scrape_interval, std::chrono::seconds(20));
  EXPECT_EQ(task.config.scheme, "http");  // the job's own option over scrape.defaults
  // For rule lists nothing is overwritten here: the job's own rule leads and the entry's rule
  // follows, although the entry wins for single values.
  ASSERT_EQ(task.config.metric_relabel_configs.size(), 2u);
  EXPECT_EQ(task.config.metric_relabel_configs[0].target_label, "own");
  EXPECT_EQ(task.config.metric_relabel_configs[1].target_label, "entry");
}

TEST(ScraperTest, TargetSetLabels) {
  maps::ImmutableMapBuilder<std::string> b(&maps::StringHasher());
  b.Set("__meta_kubernetes_pod_name", "p");
  b.Set("zone", "meta-zone");
  Job job = MakeJob("a", "10.0.0.1:9100");
  job.targets[0].instance_name = "pod-1";
  job.targets[0].meta_labels.Append(b.Map());
  // One default label per case: zone meets a meta label, cluster meets nothing, empty has no
  // value, and instance meets a base label.
  auto task = NewScrape(job, JobConfig{}, {},
                        {{"zone", "default-zone"}, {"cluster", "c1"}, {"empty", ""}, {"instance", "forced"}});
  auto group = NewTargetSet(task);
  EXPECT_EQ(group.source, "a");
  EXPECT_TRUE(group.labels.IsEmpty());
  ASSERT_EQ(group.targets.size(), 1u);
  const auto& ls = group.targets[0];
  EXPECT_EQ(ls.Get("job"), "a");
  EXPECT_EQ(ls.Get("__address__"), "10.0.0.1:9100");
  EXPECT_EQ(ls.Get("__metrics_path__"), "/metrics");
  EXPECT_EQ(ls.Get("__scheme__"), "http");
  EXPECT_EQ(ls.Get("__meta_kubernetes_pod_name"), "p");
  EXPECT_EQ(ls.Get("zone"), "meta-zone");  // a meta label of the name keeps the default out
  EXPECT_EQ(ls.Get("cluster"), "c1");
  EXPECT_FALSE(ls.Has("empty"));
  // Only meta labels hold a default off, so pod-1 from the target is replaced.
  EXPECT_EQ(ls.Get("instance"), "forced");

  // Two jobs of one name: the later wins.
  Fixture f;
  ASSERT_FALSE(f.scraper->SetJobs({MakeJob("x", "h:1"), MakeJob("x", "h:2")}, {}));
  ASSERT_EQ(f.applied.size(), 1u);
  EXPECT_EQ(f.applied[0].scrape_configs.size(), 1u);
}

// Returns a job and an error together, which must cost neither the job nor the update.
class StaticGenerator final : public JobGenerator {
 public:
  std::pair<std::vector<Job>, Error> Generate() override {
    return {{MakeJob("kubelet", "node:10250")}, errors::New("partly failed")};
  }
};

TEST(ScraperTest, GeneratedJobsJoinEveryUpdate) {
  Fixture f;
  // Applied at once over an empty job list, so the generated job stands alone.
  ASSERT_FALSE(f.scraper->SetJobGenerators({std::make_shared<StaticGenerator>()}));
  ASSERT_EQ(f.applied.size(), 1u);
  EXPECT_EQ(f.applied[0].scrape_configs[0].job_name, "kubelet");
  // This list names only a; the generator is asked again and adds kubelet, which makes two.
  ASSERT_FALSE(f.scraper->SetJobs({MakeJob("a", "h:1")}, {}));
  ASSERT_EQ(f.applied.size(), 2u);
  EXPECT_EQ(f.applied[1].scrape_configs.size(), 2u);
  EXPECT_EQ(f.scraper->Jobs().size(), 2u);
}

// The caller's logger field and scope tag are set up front to check that the facade adds its
// component beside them and does not replace them.
TEST(ScraperTest, AppendersCountAndLogAsScrapeAppenderUnderTheFacadesTags) {
  auto reporter = std::make_shared<instrument::testing::CapturingReporter>();
  auto [root, closer] = instrument::scope::NewRootScope({.reporter = reporter}, std::chrono::hours(1));
  auto core = std::make_shared<instrument::testing::CapturingCore>();
  const auto opts = instrument::NewOptions()
                        .SetLogger(log::Logger(core).With({log::String("target_kind", "t")}))
                        .SetMetricsScope(root.Tagged({{"scraper", "prometheus_discovery"}}));
  // These three outlive the facade, being declared first: its manager points at applied and its
  // factory writes to given. manager_factory in turn calls into the facade, so it can be used only
  // while s is alive.
  std::vector<scrape::PrometheusConfig> applied;
  scrape::AppenderFactoryFn manager_factory;
  std::vector<AppenderSettings> given;
  auto s = NewPrometheusScraper(
      ScraperOptions{}
          .WithAppenderFactory(
              [&](const AppenderSettings& o, auto&, auto&) -> std::shared_ptr<scrape::OptimizedAppender> {
                given.push_back(o);
                return nullptr;
              })
          .WithInstrumentOptions(opts)
          .WithPromManager([&](scrape::AppenderFactoryFn f) -> Result<std::unique_ptr<scrape::PrometheusManager>> {
            manager_factory = std::move(f);
            return std::make_unique<FakeManager>(&applied);
          }));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_FALSE((*s)->SetJobs({MakeJob("a", "h:1")}, {}));

  // Two loops: their appenders share the one tagged scope, so equal names are one series.
  const scrape::Target target(labels::Labels::FromStrings("__address__", "h:1", "job", "a"), {}, {}, {});
  const scrape::ScrapeConfig& config = DefaultScrapeConfig();
  manager_factory(target, config);
  manager_factory(target, config);
  ASSERT_EQ(given.size(), 2u);
  EXPECT_TRUE(given[0].instrument_opts.MetricsScope().SameScope(given[1].instrument_opts.MetricsScope()));
  given[0].instrument_opts.MetricsScope().Counter("scrape.add").Inc();
  given[0].instrument_opts.Logger().Info("appender entry");

  using Key = instrument::testing::CapturingReporter::Key;
  const auto allocated = reporter->Allocated();
  auto has = [&](const Key& k) { return std::find(allocated.begin(), allocated.end(), k) != allocated.end(); };
  // The appenders' scope and the facade's own differ only in component; both keep the scraper tag
  // set on the caller's scope.
  EXPECT_TRUE(has({"scrape.add", {{"component", "scrape_appender"}, {"scraper", "prometheus_discovery"}}}));
  EXPECT_TRUE(has({"scrape_job_change_total", {{"component", "scraper"}, {"scraper", "prometheus_discovery"}}}));
  EXPECT_TRUE(has({"jobs", {{"component", "scraper"}, {"scraper", "prometheus_discovery"}}}));

  const auto entries = core->Entries();
  // The facade itself logged nothing here, so the one entry is the appender's.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Field("component"), "scrape_appender");
  EXPECT_EQ(entries[0].Field("target_kind"), "t");  // the fields of the facade's logger stay
  EXPECT_FALSE(closer());
}

TEST(ScraperTest, DebugSampleMetricRate) {
  // 0.25x gives 0 for its tail, nan because it is not above zero, and 3 because 1/3 rounds down to
  // 0. 1e-30 would give a period of 1e30, beyond uint64_t, and is held at the maximum.
  const std::vector<std::pair<const char*, uint64_t>> cases = {
      {nullptr, 0},
      {"", 0},
      {"abc", 0},
      {"0.25x", 0},
      {"0.01", 100},
      {"0.25", 4},
      {"+0.5", 2},
      {"1", 1},
      {"3", 0},
      {"0", 0},
      {"-0.1", 0},
      {"nan", 0},
      {"1e-30", std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& [rate, want] : cases) EXPECT_EQ(DebugSampleMetricEvery(rate), want) << (rate ? rate : "unset");

  // The facade reads the variable once, when it is built, and hands the period to every appender.
  ::setenv(kDebugSampleMetricRateVariable, "0.25", 1);
  std::vector<AppenderSettings> given;
  scrape::AppenderFactoryFn manager_factory;
  std::vector<scrape::PrometheusConfig> applied;
  auto s = NewPrometheusScraper(
      ScraperOptions{}
          .WithAppenderFactory(
              [&](const AppenderSettings& o, auto&, auto&) -> std::shared_ptr<scrape::OptimizedAppender> {
                given.push_back(o);
                return nullptr;
              })
          .WithInstrumentOptions(instrument::NewOptions())
          .WithPromManager([&](scrape::AppenderFactoryFn f) -> Result<std::unique_ptr<scrape::PrometheusManager>> {
            manager_factory = std::move(f);
            return std::make_unique<FakeManager>(&applied);
          }));
  ::unsetenv(kDebugSampleMetricRateVariable);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  const scrape::Target target(labels::Labels::FromStrings("__address__", "h:1", "job", "a"), {}, {}, {});
  // The variable is already unset by now, so a period of 4, from 1/0.25, can only have been read
  // while the facade was built.
  manager_factory(target, DefaultScrapeConfig());
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].debug_sample_metric_every, 4u);
}

}  // namespace
}  // namespace quorv::discovery

namespace quorv::discovery {
namespace {

// Refuses configurations while failing is set; counts the target sets it is sent.
class RefusingManager final : public scrape::PrometheusManager {
 public:
  // The flag stays with the test, which can flip it after the facade has taken over the manager.
  explicit RefusingManager(bool* failing) : failing_(failing) {}
  Error ApplyConfig(const scrape::PrometheusConfig&) override {
    return *failing_ ? errors::New("error reloading scrape pool") : Error();
  }
  Error Run(scrape::TargetSetsChannel&) override { return {}; }
  std::map<std::string, std::shared_ptr<const scrape::ScrapeConfig>> ScrapeConfigs() override { return {}; }
  void Stop() override {}
  std::map<std::string, std::vector<std::shared_ptr<scrape::Target>>> TargetsActive() override { return {}; }

 private:
  bool* failing_;
};

// Covers a refused ApplyConfig, where FullChannelRollsBack covers a refused send.
TEST(ScraperTest, JobsARefusedConfigurationLeftUnsentAreAppliedWhenOfferedAgain) {
  bool failing = true;
  auto s = NewPrometheusScraper(
      ScraperOptions{}
          .WithAppenderFactory([](auto&, auto&, auto&) { return nullptr; })
          .WithInstrumentOptions(instrument::NewOptions())
          .WithPromManager([&](scrape::AppenderFactoryFn) -> Result<std::unique_ptr<scrape::PrometheusManager>> {
            return std::make_unique<RefusingManager>(&failing);
          }));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->SetJobs({MakeJob("a", "h:1")}, {}).Message(),
            "scrape apply config failed: error reloading scrape pool");
  EXPECT_TRUE((*s)->Jobs().empty());
  failing = false;
  // The same list again is not taken for unchanged: its targets have not gone out yet.
  ASSERT_FALSE((*s)->SetJobs({MakeJob("a", "h:1")}, {}));
  // Had the refused tasks stayed in force, the call above would have compared equal and returned
  // early, leaving this list empty.
  ASSERT_EQ((*s)->Jobs().size(), 1u);
  EXPECT_EQ((*s)->Jobs()[0].targets[0].address, "h:1");
}

}  // namespace
}  // namespace quorv::discovery

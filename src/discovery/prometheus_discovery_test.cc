/*
 * Runs Prometheus discovery from start to stop against local exposition servers and target files,
 * and checks both what gets scraped and what Start refuses. PromConfig turns a YAML list of scrape
 * configs into a configuration, Sections picks out the parts Start takes, and a recording appender
 * collects the samples. Samples in the appender show that a scrape went through, while the
 * manager's active targets show which instances are current. As scraping runs in the background,
 * the end-to-end test polls with Eventually before it looks at either.
 */
#include "discovery/prometheus_discovery.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "base/testutil/eventually.h"
#include "discovery/prometheus/testing/parse_util.h"
#include "discovery/prometheus/testing/temp_dir.h"
#include "scrape/testing/exposition_server.h"
#include "scrape/testing/recording_appender.h"

namespace quorv::discovery {
namespace {

using prometheus::testing::RawEntries;
using prometheus::testing::TempDir;
using scrape::testing::ExpositionServer;
using scrape::testing::RecordingAppender;
using scrape::testing::ServedRequest;
using scrape::testing::ServedResponse;
using std::chrono::milliseconds;
using testutil::Eventually;

ExpositionServer::Handler Serve(std::string body) {
  return [body](const ServedRequest&) {
    ServedResponse r;
    r.body = body;
    return r;
  };
}

PrometheusDiscoveryExtras FastExtras() {
  PrometheusDiscoveryExtras e;
  e.reload_interval = milliseconds(50);
  e.discovery_update_interval = milliseconds(20);
  e.runtime.worker_threads = 2;
  return e;
}

PrometheusDiscoverySections Sections(const config::Configuration& cfg) {
  return {cfg.discovery.prometheus, cfg.scrape, cfg.jobs};
}

// A parse failure is recorded with EXPECT, because ASSERT needs a function that returns void. The
// test then goes on with scrape_configs left at its default, and the failure is still reported.
config::Configuration PromConfig(std::string_view scrape_configs_yaml) {
  config::Configuration cfg;
  cfg.discovery.prometheus.enabled = true;
  auto raw = RawEntries(scrape_configs_yaml);
  EXPECT_TRUE(raw.has_value()) << raw.error().Message();
  if (raw) cfg.discovery.prometheus.scrape_configs = *raw;
  return cfg;
}

// The instances of a job whose samples reached the appender.
std::set<std::string> ScrapedInstances(const RecordingAppender& app, std::string_view job) {
  std::set<std::string> out;
  for (const auto& s : app.Named("metric_a")) {
    // A target is scraped again and again; the set folds its samples into one instance.
    if (s.lset.Get("job") == job) out.insert(std::string(s.lset.Get("instance")));
  }
  return out;
}

std::set<std::string> ActiveInstances(scrape::PrometheusManager& m, const std::string& job) {
  std::set<std::string> out;
  // The map is a local copy, so active[job] may add an empty entry for a job it lacks. A job
  // without an entry and a job without targets thus both give an empty set.
  auto active = m.TargetsActive();
  for (const auto& t : active[job]) out.insert(std::string(t->Labels()->Get("instance")));
  return out;
}

TEST(PrometheusDiscoveryTest, StaticAndFileTargetsAreScrapedWithRelabellingAndDefaultLabels) {
  ExpositionServer a(Serve("metric_a 1\ndrop_me 2\n"));
  ExpositionServer b(Serve("metric_a 2\n"));
  TempDir dir;
  dir.WriteAtomic("targets/t.json", fmt::format(R"([{{"targets": ["{}"], "labels": {{"team": "x"}}}}])", b.address()));

  // Doubled braces are fmt escapes: {{env: prod}} reaches the parser as {env: prod}. The static
  // job copies env to environment before it drops env; the other way round there would be nothing
  // left to copy.
  auto cfg = PromConfig(fmt::format(R"(
- job_name: static
  scrape_interval: 100ms
  static_configs:
    - targets: ["{0}"]
      labels: {{env: prod}}
  relabel_configs:
    - source_labels: [env]
      target_label: environment
    - regex: env
      action: labeldrop
  metric_relabel_configs:
    - source_labels: [__name__]
      regex: drop_me
      action: drop
- job_name: files
  scrape_interval: 100ms
  file_sd_configs:
    - files: ["{1}/targets/*.json"]
      refresh_interval: 1s
)",
                                    a.address(), dir.path().string()));

  auto app = std::make_shared<RecordingAppender>();
  // Every scrape loop gets the same appender, so the samples of both jobs land in one place and
  // are told apart by their job label.
  auto factory = [app](const AppenderSettings&, const scrape::Target&, const scrape::ScrapeConfig&) { return app; };
  // Of the default labels, cluster is on neither group, env clashes with the static group and team
  // with the file group, so both filling in and giving way are covered.
  auto pd = PrometheusDiscovery::Start(Sections(cfg), {{"cluster", "c1"}, {"env", "default"}, {"team", "y"}}, factory,
                                       instrument::NewOptions(), log::Nop(), FastExtras());
  ASSERT_TRUE(pd.has_value()) << pd.error().Message();
  // A disabled discovery is a success that holds null, so has_value alone does not show that
  // something was started.
  ASSERT_NE(*pd, nullptr);
  auto& mgr = (*pd)->TargetViewer();

  ASSERT_TRUE(Eventually([&] { return ScrapedInstances(*app, "static").size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return ScrapedInstances(*app, "files") == std::set<std::string>{b.address()}; }));

  // Without this flag the loop would also pass if it met no metric_a sample of the static job.
  bool checked_static = false;
  for (const auto& s : app->samples()) {
    EXPECT_NE(s.lset.Get("__name__"), "drop_me") << s.labels;
    if (s.lset.Get("__name__") != "metric_a") continue;
    // Default labels fill what the group lacks; a label the group has keeps its value.
    EXPECT_EQ(s.lset.Get("cluster"), "c1") << s.labels;
    if (s.lset.Get("job") == "static") {
      checked_static = true;
      EXPECT_EQ(s.lset.Get("instance"), a.address());
      EXPECT_EQ(s.lset.Get("environment"), "prod") << s.labels;
      EXPECT_FALSE(s.lset.Has("env")) << s.labels;
    } else {
      EXPECT_EQ(s.lset.Get("team"), "x") << s.labels;
    }
  }
  EXPECT_TRUE(checked_static);

  // The file now names a instead of b: the engine drops b's target and scrapes a under the file job.
  dir.WriteAtomic("targets/t.json", fmt::format(R"([{{"targets": ["{}"]}}])", a.address()));
  ASSERT_TRUE(Eventually([&] { return ActiveInstances(mgr, "files") == std::set<std::string>{a.address()}; }));
  // Cleared only after the switch to a, so the next wait is met by samples recorded from now on.
  app->Clear();
  ASSERT_TRUE(Eventually([&] { return ScrapedInstances(*app, "files").contains(a.address()); }));
  for (const auto& s : app->Named("metric_a")) {
    if (s.lset.Get("job") == "files") {
      EXPECT_EQ(s.lset.Get("team"), "y") << "default label fills in";
    }
  }

  // Removing the file removes the job's targets.
  std::filesystem::remove(dir.path() / "targets/t.json");
  ASSERT_TRUE(Eventually([&] { return ActiveInstances(mgr, "files").empty(); }));
  // The static job shares address a but not the file, so it must keep its target.
  EXPECT_EQ(ActiveInstances(mgr, "static"), std::set<std::string>{a.address()});

  EXPECT_FALSE((*pd)->Stop());
  EXPECT_FALSE((*pd)->Stop());  // a second stop does nothing
}

TEST(PrometheusDiscoveryTest, DisabledStartsNothing) {
  // The scrape config is a usable one, so the flag alone decides that nothing starts.
  auto cfg = PromConfig("[{job_name: x, static_configs: [{targets: ['127.0.0.1:1']}]}]");
  cfg.discovery.prometheus.enabled = false;
  auto pd = PrometheusDiscovery::Start(
      Sections(cfg), {}, [](auto&, auto&, auto&) { return nullptr; }, instrument::NewOptions(), log::Nop());
  ASSERT_TRUE(pd.has_value());
  EXPECT_EQ(*pd, nullptr);
}

// Each case's YAML must still split into entries, since PromConfig expects that; the bad content
// is for Start to refuse. The text in want is matched as a prefix, so the relabel case pins only
// the wrapping message and leaves the rest open.
TEST(PrometheusDiscoveryTest, StartErrors) {
  struct Case {
    std::string name;
    std::string yaml;
    std::map<std::string, std::string> default_labels;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no scrape configs", "[]", {}, "failed to create Prometheus discoverer: scrape configuration must be provided"},
      {"bad default label name",
       "[{job_name: x, static_configs: [{targets: ['127.0.0.1:1']}]}]",
       {{"1abc", "v"}},
       "failed to create Prometheus discoverer: \"1abc\" is not a valid label name"},
      {"timeout above interval",
       "[{job_name: slow, scrape_interval: 10s, scrape_timeout: 15s}]",
       {},
       "failed to create Prometheus discoverer: scrape config \"slow\" is invalid: scrape timeout cannot be greater "
       "than scrape interval"},
      {"bad relabel action",
       "[{job_name: r, relabel_configs: [{action: explode}]}]",
       {},
       "failed to create Prometheus discoverer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = PromConfig(c.yaml);
    auto pd = PrometheusDiscovery::Start(
        Sections(cfg), c.default_labels, [](auto&, auto&, auto&) { return nullptr; }, instrument::NewOptions(),
        log::Nop(), FastExtras());
    ASSERT_FALSE(pd.has_value());
    EXPECT_TRUE(pd.error().Message().starts_with(c.want)) << pd.error().Message();
  }
}

// The timeout is expected to be 10s unless the interval is shorter: a default interval of 30s
// leaves it at 10s, while an interval of 5s brings it down to 5s, as a timeout above the interval
// would be refused.
TEST(PrometheusDiscoveryTest, IntervalAndTimeoutDefaults) {
  struct Case {
    std::string yaml;
    std::optional<std::chrono::nanoseconds> default_interval;
    std::chrono::nanoseconds want_interval, want_timeout;
  };
  using std::chrono::seconds;
  const std::vector<Case> cases = {
      {"[{job_name: a}]", std::nullopt, seconds(10), seconds(10)},
      {"[{job_name: a}]", seconds(30), seconds(30), seconds(10)},
      {"[{job_name: a, scrape_interval: 5s}]", std::nullopt, seconds(5), seconds(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = PromConfig(c.yaml);
    cfg.scrape.defaults.scrape_interval = c.default_interval;
    cfg.scrape.defaults.metrics_path = "/ignored";  // scrape.defaults other than the timings do not apply
    auto pd = PrometheusDiscovery::Start(
        Sections(cfg), {}, [](auto&, auto&, auto&) { return nullptr; }, instrument::NewOptions(), log::Nop(),
        FastExtras());
    ASSERT_TRUE(pd.has_value()) << pd.error().Message();
    auto configs = (*pd)->TargetViewer().ScrapeConfigs();
    // Asserted first because configs["a"] on a missing job would insert a null pointer, which the
    // next lines would dereference.
    ASSERT_TRUE(configs.contains("a"));
    EXPECT_EQ(configs["a"]->scrape_interval, c.want_interval);
    EXPECT_EQ(configs["a"]->scrape_timeout, c.want_timeout);
    EXPECT_EQ(configs["a"]->metrics_path, "/metrics");
  }
}

}  // namespace
}  // namespace quorv::discovery

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>

#include "scrape/errors.h"
#include "scrape/manager.h"
#include "scrape/relabel/config.h"
#include "scrape/scrape_metrics.h"
#include "scrape/testing/exposition_server.h"
#include "scrape/testing/recording_appender.h"

namespace quorv::scrape {
namespace {

using namespace std::chrono_literals;
using testing::ExpositionServer;
using testing::RecordedSample;
using testing::RecordingAppender;
using testing::ServedRequest;
using testing::ServedResponse;

std::string Body(int n) {
  std::string b = "# HELP foo A counter.\n# TYPE foo counter\n";
  for (int i = 0; i < n; ++i) b += "foo_total{i=\"" + std::to_string(i) + "\"} " + std::to_string(i) + "\n";
  return b;
}

relabel::Config Rule(labels::Configuration c) {
  auto r = relabel::NewConfig(c);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return *r;
}

template <class F>
bool WaitFor(F pred, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class Harness {
 public:
  explicit Harness(ExpositionServer::Handler handler, std::function<void(StaticConfigurationProvider&)> tweak = {},
                   size_t max_body_size = kDefaultMaxBodySize)
      : server(std::move(handler)) {
    auto p = std::make_shared<StaticConfigurationProvider>();
    p->extra_labels = labels::Labels::FromStrings("quorvcollector_id", "cid");
    p->user_agent = "quorvcollector/v1-r1";
    if (tweak) tweak(*p);
    provider = p;
    auto opts = ManagerOptions()
                    .WithInstrumentation(instrument::NewOptions().SetLogger(log::Nop()), instrument::NewOptions())
                    .WithAppenderFactory([this](const Target& t, const ScrapeConfig&) {
                      auto a = std::make_shared<RecordingAppender>();
                      std::lock_guard lock(mu);
                      appenders[t.URL()] = a;
                      return std::shared_ptr<OptimizedAppender>(a);
                    })
                    .WithConfigProvider(provider)
                    .WithReloadInterval(20ms)
                    // Wide enough that a loaded test machine (sanitizers, parallel tests) still lands on the grid.
                    .WithScrapeTimestampTolerance(24ms)
                    .WithRuntime({.worker_threads = 2, .max_body_size = max_body_size});
    auto m = Manager::New(opts);
    EXPECT_TRUE(m.has_value());
    mgr = std::move(*m);
    runner = std::thread([this] { (void)mgr->Run(ch); });  // the tests check what the run did, not how it ended
  }
  ~Harness() {
    mgr->Stop();
    runner.join();
  }

  ScrapeConfig Job(std::string path = "/metrics", std::chrono::milliseconds interval = 50ms) {
    ScrapeConfig cfg;
    cfg.job_name = "job";
    cfg.scrape_interval = interval;
    cfg.scrape_timeout = 40ms;
    cfg.metrics_path = std::move(path);
    return cfg;
  }
  void Apply(std::vector<ScrapeConfig> cfgs) { EXPECT_FALSE(mgr->ApplyConfig({.scrape_configs = std::move(cfgs)})); }
  void Targets(std::vector<std::string> addresses, std::string job = "job") {
    TargetGroup g{.source = "test"};
    for (auto& a : addresses) g.targets.push_back(labels::Labels::FromStrings("__address__", a));
    ch.Send(TargetSets{{job, {g}}});
  }
  std::shared_ptr<RecordingAppender> Appender(const std::string& url_part = "") {
    std::lock_guard lock(mu);
    for (auto& [url, a] : appenders) {
      if (url.find(url_part) != std::string::npos) return a;
    }
    return nullptr;
  }
  // Waits until the first target's appender has seen n flushes.
  std::shared_ptr<RecordingAppender> WaitFlushes(int n, const std::string& url_part = "") {
    std::shared_ptr<RecordingAppender> a;
    EXPECT_TRUE(WaitFor([&] {
      a = Appender(url_part);
      return a && a->flushes() >= n;
    }));
    return a;
  }

  ExpositionServer server;
  std::shared_ptr<const ConfigurationProvider> provider;
  std::unique_ptr<Manager> mgr;
  TargetSetsChannel ch{8};
  std::thread runner;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<RecordingAppender>> appenders;
};

TEST(ScrapeLoopTest, ScrapesAtAFixedPhaseWithAlignedTimestampsAndReportSeries) {
  Harness h([](const ServedRequest&) { return ServedResponse{.body = Body(3)}; });
  // Timestamps are aligned within a hundredth of the interval: 5 ms leaves room for a loaded test machine.
  constexpr int64_t kIntervalMs = 500;
  h.Apply({h.Job("/metrics", std::chrono::milliseconds(kIntervalMs))});
  h.Targets({h.server.address()});
  auto app = h.WaitFlushes(4);
  auto ups = app->Named("up");
  ASSERT_GE(ups.size(), 4u);
  for (size_t i = 1; i < ups.size(); ++i) EXPECT_EQ(ups[i].t - ups[i - 1].t, kIntervalMs) << i;
  auto target = h.mgr->TargetsActive().at("job").at(0);
  // The first scrape falls at the target's offset: every timestamp sits at the same phase of the grid.
  for (auto& u : ups) EXPECT_EQ(u.t % kIntervalMs, ups[0].t % kIntervalMs);

  const auto& up = ups[0];
  EXPECT_EQ(up.v, 1);
  EXPECT_EQ(up.type, "gauge");
  EXPECT_EQ(up.labels,
            "{__name__=\"up\", instance=\"" + h.server.address() + "\", job=\"job\", quorvcollector_id=\"cid\"}");
  auto samples = app->samples();
  std::vector<std::string> report_names;
  for (auto& s : samples) {
    if (s.t == up.t && s.lset.Get("__name__").find("foo") == std::string_view::npos) {
      report_names.push_back(std::string(s.lset.Get("__name__")));
    }
  }
  EXPECT_EQ(
      std::vector<std::string>(report_names.begin(), report_names.begin() + 6),
      (std::vector<std::string>{"up", "scrape_duration_seconds", "scrape_samples_scraped",
                                "scrape_samples_post_metric_relabeling", "scrape_series_added", "scrape_failed"}));
  EXPECT_EQ(app->Named("scrape_samples_scraped")[0].v, 3);
  EXPECT_EQ(app->Named("scrape_series_added")[0].v, 3);
  EXPECT_EQ(app->Named("scrape_failed")[0].v, 0);
  auto foo = app->Named("foo_total");
  ASSERT_GE(foo.size(), 6u);
  EXPECT_EQ(foo[0].type, "counter");
  EXPECT_EQ(foo[0].help, "A counter.");
  EXPECT_EQ(foo[0].labels, "{__name__=\"foo_total\", i=\"0\", instance=\"" + h.server.address() + "\", job=\"job\"}");
  // The second scrape comes from the series cache: the same labels.
  EXPECT_EQ(foo[3].labels, foo[0].labels);
  EXPECT_EQ(foo[3].t, foo[0].t + kIntervalMs);

  auto reqs = h.server.requests();
  EXPECT_EQ(reqs[0].headers["accept"],
            "application/openmetrics-text;version=0.0.1,text/plain;version=0.0.4;q=0.5,*/*;q=0.1");
  EXPECT_EQ(reqs[0].headers["x-prometheus-scrape-timeout-seconds"], "0.04");
  EXPECT_EQ(reqs[0].headers["user-agent"], "quorvcollector/v1-r1");
  EXPECT_EQ(reqs[0].headers["accept-encoding"], "gzip");
  auto outcomes = target->LastScrapeOutcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Health, "up");
  EXPECT_EQ(outcomes[0].Protocol, "text");
  EXPECT_EQ(outcomes[0].HTTPStatusCode, 200);
}

TEST(ScrapeLoopTest, GzipBodiesAndProtobufAcceptWhenNativeHistogramsAreOn) {
  Harness h(
      [](const ServedRequest&) {
        return ServedResponse{.content_type = "application/openmetrics-text; version=1.0.0; charset=utf-8",
                              .content_encoding = "gzip",
                              .body = testing::Gzip("# TYPE a gauge\na 1\n# EOF\n")};
      },
      [](StaticConfigurationProvider& p) { p.enable_native_histograms = true; });
  h.Apply({h.Job()});
  h.Targets({h.server.address()});
  auto app = h.WaitFlushes(1);
  auto a = app->Named("a");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0].v, 1);
  // Answered in text, the protobuf pass is the only pass; its samples keep the format of the last text pass.
  EXPECT_EQ(a[0].exp, ExposureFormat::kPrometheusText);
  EXPECT_EQ(h.server.requests()[0].headers["accept"],
            "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
            "application/openmetrics-text;version=0.0.1,text/plain;version=0.0.4;q=0.5,*/*;q=0.1");
  auto outcomes = h.mgr->TargetsActive().at("job").at(0)->LastScrapeOutcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Protocol, "proto");
  EXPECT_EQ(outcomes[0].BodySize, 25);
  EXPECT_EQ(outcomes[0].ContentEncoding, "gzip");
}

TEST(ScrapeLoopTest, FailedScrapesReportDown) {
  Harness h([](const ServedRequest& r) {
    if (r.target == "/bad") return ServedResponse{.body = "a{ 1\n"};
    return ServedResponse{.status = 503, .body = "no"};
  });
  auto bad = h.Job("/bad");
  bad.job_name = "bad";
  h.Apply({h.Job(), bad});
  TargetSets both{{"job", {{.targets = {labels::Labels::FromStrings("__address__", h.server.address())}}}},
                  {"bad", {{.targets = {labels::Labels::FromStrings("__address__", h.server.address())}}}}};
  h.ch.Send(both);
  auto app = h.WaitFlushes(1, "/metrics");
  EXPECT_EQ(app->Named("up").at(0).v, 0);
  EXPECT_EQ(app->Named("scrape_failed").at(0).v, 1);
  auto outcome = h.mgr->TargetsActive().at("job").at(0)->LastScrapeOutcomes().at(0);
  EXPECT_EQ(outcome.HTTPStatusCode, 503);
  EXPECT_EQ(ExtractReasonFromErr(outcome.Error), "http_status_503");

  auto bad_app = h.WaitFlushes(1, "/bad");
  EXPECT_EQ(bad_app->Named("up").at(0).v, 0);
  auto bad_outcome = h.mgr->TargetsActive().at("bad").at(0)->LastScrapeOutcomes().at(0);
  EXPECT_EQ(ExtractReasonFromErr(bad_outcome.Error), "parser_error");
}

TEST(ScrapeLoopTest, ReportSeriesIgnoreTheSampleLimitAndAReloadChangesIt) {
  Harness h([](const ServedRequest&) { return ServedResponse{.body = Body(3)}; });
  auto job = h.Job();
  job.sample_limit = 3;
  h.Apply({job});
  h.Targets({h.server.address()});
  auto app = h.WaitFlushes(1);
  EXPECT_EQ(app->Named("up").at(0).v, 1);
  EXPECT_EQ(app->Named("foo_total").size() % 3, 0u);

  job.sample_limit = 2;
  h.Apply({job});
  const int seen = app->flushes();
  ASSERT_TRUE(WaitFor([&] { return app->flushes() >= seen + 2; }));
  auto ups = app->Named("up");
  EXPECT_EQ(ups.back().v, 0);
  EXPECT_EQ(app->Named("scrape_samples_scraped").back().v, 3);
  EXPECT_EQ(app->Named("scrape_series_added").back().v, 2);
  EXPECT_EQ(ErrSampleLimit().Message(),
            h.mgr->TargetsActive().at("job").at(0)->LastScrapeOutcomes().at(0).Error.Message());
}

TEST(ScrapeLoopTest, MetricRelabellingReachesReportSeries) {
  Harness h([](const ServedRequest&) { return ServedResponse{.body = "a 1\nb 2\n"}; });
  auto job = h.Job();
  job.metric_relabel_configs = {
      Rule({.source_labels = std::vector<std::string>{"__name__"}, .regex = "up|b", .action = "drop"}),
      Rule({.source_labels = std::vector<std::string>{"__name__"},
            .regex = "scrape_(.*)",
            .target_label = "__name__",
            .replacement = "s_$1"})};
  h.Apply({job});
  h.Targets({h.server.address()});
  auto app = h.WaitFlushes(1);
  EXPECT_TRUE(app->Named("up").empty());
  EXPECT_TRUE(app->Named("b").empty());
  EXPECT_FALSE(app->Named("s_failed").empty());
  EXPECT_TRUE(app->Named("scrape_failed").empty());
  EXPECT_EQ(app->Named("s_samples_post_metric_relabeling").at(0).v, 1);
}

TEST(ScrapeLoopTest, StalenessMarkers) {
  std::atomic<int> n{3};
  Harness h([&](const ServedRequest&) { return ServedResponse{.body = Body(n.load())}; },
            [](StaticConfigurationProvider& p) { p.enable_staleness_markers = true; });
  h.Apply({h.Job()});
  h.Targets({h.server.address()});
  auto app = h.WaitFlushes(1);
  n = 2;
  const int seen = app->flushes();
  ASSERT_TRUE(WaitFor([&] { return app->flushes() >= seen + 2; }));
  std::vector<RecordedSample> stale;
  for (auto& s : app->samples()) {
    if (s.stale()) stale.push_back(s);
  }
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].lset.Get("i"), "2");
  EXPECT_EQ(std::bit_cast<uint64_t>(stale[0].v), 0x7ff0000000000002ULL);

  // The target goes: its markers come two intervals later, stamped with the time it went.
  const auto removed = std::chrono::system_clock::now();
  h.ch.Send(TargetSets{{"job", {}}});
  ASSERT_TRUE(WaitFor([&] {
    for (auto& s : app->Named("up")) {
      if (s.stale()) return true;
    }
    return false;
  }));
  const auto emitted = std::chrono::system_clock::now();
  int64_t stale_up_t = 0;
  size_t stale_series = 0;
  for (auto& s : app->samples()) {
    if (s.stale() && s.lset.Get("__name__") == "up") stale_up_t = s.t;
    if (s.stale() && s.lset.Get("__name__") == "foo_total") ++stale_series;
  }
  EXPECT_EQ(stale_series, 3u);  // one from the shrink, two at the end of the run
  EXPECT_GE(emitted - removed, 100ms);
  const int64_t removed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(removed.time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(stale_up_t), static_cast<double>(removed_ms), 100);
}

TEST(ScrapeLoopTest, NoStalenessMarkersByDefault) {
  std::atomic<int> code{200};
  Harness h([&](const ServedRequest&) { return ServedResponse{.status = code.load(), .body = Body(2)}; });
  h.Apply({h.Job()});
  h.Targets({h.server.address()});
  auto app = h.WaitFlushes(1);
  code = 500;
  const int seen = app->flushes();
  ASSERT_TRUE(WaitFor([&] { return app->flushes() >= seen + 2; }));
  h.ch.Send(TargetSets{{"job", {}}});
  ASSERT_TRUE(WaitFor([&] { return h.mgr->TargetsActive()["job"].empty(); }));
  std::this_thread::sleep_for(150ms);
  for (auto& s : app->samples()) EXPECT_FALSE(s.stale()) << s.labels;
  EXPECT_EQ(h.mgr->stalenessProcessor().Pending(), 0u);
}

TEST(ScrapeLoopTest, OversizedBodiesFailAsParserErrors) {
  // A small gzip body that inflates past the limit, and a plain one that is too large as it is.
  const std::string zipped = testing::Gzip(std::string(3 << 20, '\n'));
  Harness h(
      [&](const ServedRequest& r) {
        if (r.target == "/plain") return ServedResponse{.body = std::string(2 << 20, '\n')};
        return ServedResponse{.content_encoding = "gzip", .body = zipped};
      },
      {}, 1 << 20);
  auto plain = h.Job("/plain");
  plain.job_name = "plain";
  h.Apply({h.Job(), plain});
  h.ch.Send(TargetSets{{"job", {{.targets = {labels::Labels::FromStrings("__address__", h.server.address())}}}},
                       {"plain", {{.targets = {labels::Labels::FromStrings("__address__", h.server.address())}}}}});
  for (std::string job : {"job", "plain"}) {
    auto app = h.WaitFlushes(1, job == "job" ? "/metrics" : "/plain");
    EXPECT_EQ(app->Named("up").at(0).v, 0);
    auto err = h.mgr->TargetsActive().at(job).at(0)->LastScrapeOutcomes().at(0).Error;
    EXPECT_EQ(ExtractReasonFromErr(err), "parser_error") << err.Message();
    EXPECT_EQ(err.Message(), "body size exceeds the limit of 1048576 bytes");
  }
}

TEST(ScrapeLoopTest, TimestampAligner) {
  using T = std::chrono::system_clock::time_point;
  const T base{std::chrono::seconds(1000)};
  timestampAligner a(15s, 10ms);
  EXPECT_EQ(a.alignTimestamps(base), base);
  EXPECT_EQ(a.alignTimestamps(base + 15004ms), base + 15s);
  EXPECT_EQ(a.alignTimestamps(base + 29995ms), base + 30s);
  EXPECT_EQ(a.grid(), base + 30s);
  EXPECT_EQ(a.alignTimestamps(base + 45050ms), base + 45050ms);
  EXPECT_EQ(a.grid(), base + 45s);
}

}  // namespace
}  // namespace quorv::scrape

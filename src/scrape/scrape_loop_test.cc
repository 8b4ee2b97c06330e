#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/labels/builder.h"
#include "core/instrument/testing/capturing_logger.h"
#include "scrape/errors.h"
#include "scrape/loop.h"
#include "scrape/manager.h"
#include "scrape/pool.h"
#include "scrape/relabel/config.h"
#include "scrape/scrape_metrics.h"
#include "scrape/testing/exposition_server.h"
#include "scrape/testing/recording_appender.h"
#include "scrape/textparse/testing/exposition_encoder.h"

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

// Polls until pred holds; the bound only ends a test that would otherwise hang, it is not what a test measures.
template <class F>
bool WaitFor(F pred, std::chrono::milliseconds timeout = 60s) {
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
                   ScrapeRuntimeOptions runtime = {.worker_threads = 2})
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
                      absl::MutexLock lock(&mu);
                      appenders[t.URL()] = a;
                      return std::shared_ptr<OptimizedAppender>(a);
                    })
                    .WithConfigProvider(provider)
                    .WithReloadInterval(20ms)
                    // Wide enough that a loaded test machine (sanitizers, parallel tests) still lands on the grid.
                    .WithScrapeTimestampTolerance(24ms)
                    .WithRuntime(runtime);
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
    // Longer than the interval: a scrape that a loaded machine slows down comes late, it does not fail.
    cfg.scrape_timeout = 10s;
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
    absl::MutexLock lock(&mu);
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
  absl::Mutex mu;
  std::map<std::string, std::shared_ptr<RecordingAppender>> appenders ABSL_GUARDED_BY(mu);
};

// One loop of one target built without a manager or pool, scraped when the test says or run on options the test
// adjusts.
struct DirectLoop {
  using Tweak = std::function<void(ScrapeConfig&, ScrapeLoopOptions&)>;

  explicit DirectLoop(ExpositionServer::Handler handler, labels::Labels extra_target_labels = {}, Tweak tweak = {})
      : server(std::move(handler)) {
    auto cfg = std::make_shared<ScrapeConfig>();
    cfg->job_name = "job";
    cfg->scrape_interval = 1h;
    cfg->scrape_timeout = 10s;
    auto p = std::make_shared<StaticConfigurationProvider>();
    p->extra_labels = labels::Labels::FromStrings("quorvcollector_id", "cid");
    p->user_agent = "quorvcollector/v1-r1";
    provider = p;
    ScrapeLoopOptions o{.logger = log::Nop(),
                        .unsampled_logger = log::Nop(),
                        .appender_factory = [this](const Target&, const ScrapeConfig&) { return appender; },
                        .config_provider = provider,
                        .metrics = NewScrapeMetrics({}),
                        .runtime = &runtime};
    if (tweak) tweak(*cfg, o);
    config = cfg;
    const std::string address = server.address();
    target = *NewTargetFromLabels(labels::Builder(extra_target_labels).Set("__address__", address).Labels(), *cfg);
    auto client = NewScrapeClient(*cfg, p->user_agent, runtime.fetch_ptr());
    EXPECT_TRUE(client.has_value());
    o.target = target;
    o.config = config;
    o.client = *client;
    loop = NewScrapeLoop(std::move(o));
  }

  ExpositionServer server;
  ScrapeRuntime runtime{{.worker_threads = 1}};
  std::shared_ptr<const ScrapeConfig> config;
  std::shared_ptr<Target> target;
  std::shared_ptr<const ConfigurationProvider> provider;
  std::shared_ptr<RecordingAppender> appender = std::make_shared<RecordingAppender>();
  std::shared_ptr<Loop> loop;
};

// A wall clock that moves only when the test moves it.
class SteppedClock {
 public:
  explicit SteppedClock(std::chrono::system_clock::time_point start) : ns_(start.time_since_epoch().count()) {}
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ns_.load()));
  }
  void Advance(std::chrono::nanoseconds d) {
    ns_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
  }

 private:
  std::atomic<int64_t> ns_;
};

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The series cache and the exported label names were built for the target's labels: a scrape after the labels
// changed, twice so that the last set may well be allocated where the first one was, carries the last set.
TEST(ScrapeLoopTest, SeriesCarryTheTargetsLabelsAfterTheyChangeTwiceBetweenScrapes) {
  DirectLoop d([](const ServedRequest&) { return ServedResponse{.body = "a{team=\"own\"} 1\nb 2\n"}; },
               labels::Labels::FromStrings("team", "red"));
  const auto t0 = std::chrono::system_clock::time_point(1000s);
  ScrapeOnceForTest(*d.loop, t0);
  auto team_of = [&](std::string_view name, int64_t t) {
    std::vector<std::string> out;
    for (const auto& s : d.appender->Named(name)) {
      if (s.t == t) out.push_back(std::string(s.lset.Get("team")) + "/" + std::string(s.lset.Get("exported_team")));
    }
    return out;
  };
  EXPECT_EQ(team_of("a", 1000000), std::vector<std::string>{"red/own"});

  const labels::Labels relabeling = *d.target->RelabelingLabels();
  for (std::string_view team : {"green", "blue"}) {
    labels::Builder b(relabeling);
    b.Set("team", team);
    d.target->SetRelabelingLabels(b.Labels());
  }
  ScrapeOnceForTest(*d.loop, t0 + 1s);
  EXPECT_EQ(team_of("a", 1001000), std::vector<std::string>{"blue/own"});
  EXPECT_EQ(team_of("b", 1001000), std::vector<std::string>{"blue/"});
  EXPECT_EQ(team_of("up", 1001000), std::vector<std::string>{"blue/"});
}

// Long metric names, at the length the series cache takes and past it, come out whole with their metadata scrape
// after scrape, once each.
TEST(ScrapeLoopTest, LongMetricNamesScrapeAfterScrape) {
  const std::vector<std::string> names = {std::string(1023, 'a'), std::string(1024, 'b'), std::string(3000, 'c')};
  std::string body;
  for (const auto& n : names) body += "# TYPE " + n + " gauge\n" + n + "{pod=\"p\"} 1\n";
  DirectLoop d([body](const ServedRequest&) { return ServedResponse{.body = body}; });
  const auto t0 = std::chrono::system_clock::time_point(1000s);
  for (int i = 0; i < 3; ++i) ScrapeOnceForTest(*d.loop, t0 + std::chrono::seconds(i));
  for (const auto& n : names) {
    const auto got = d.appender->Named(n);
    ASSERT_EQ(got.size(), 3u) << n.size();
    for (const auto& s : got) {
      EXPECT_EQ(s.type, "gauge") << n.size();
      EXPECT_EQ(s.lset.Get("pod"), "p") << n.size();
    }
  }
}

// Loops of one pool take turns with the metadata of their scrapes: a target sees only what its own body declares,
// whatever the target scraped before it declared under the same names.
TEST(ScrapeLoopTest, TargetsOfAPoolSeeOnlyTheirOwnDeclarations) {
  auto pool = NewSampleScratchPool();
  auto share = [pool](ScrapeConfig&, ScrapeLoopOptions& o) { o.scratch_pool = pool; };
  const std::string declared = "# HELP foo A counter.\n# TYPE foo counter\nfoo_total 1\n# TYPE bar gauge\nbar 2\n";
  const std::string bare = "foo_total 3\nbar 4\n";
  const std::string other = "# HELP bar Other help.\n# TYPE bar counter\nbar 5\n";
  DirectLoop a([&](const ServedRequest&) { return ServedResponse{.body = declared}; }, {}, share);
  DirectLoop b([&](const ServedRequest&) { return ServedResponse{.body = bare}; }, {}, share);
  DirectLoop c([&](const ServedRequest&) { return ServedResponse{.body = other}; }, {}, share);
  const auto t0 = std::chrono::system_clock::time_point(1000s);
  for (int i = 0; i < 2; ++i) {
    for (DirectLoop* d : {&a, &b, &c, &a}) ScrapeOnceForTest(*d->loop, t0 + std::chrono::seconds(i));
  }
  struct Case {
    DirectLoop* loop;
    std::string name, type, help;
    size_t count;
  };
  for (const Case& k : std::vector<Case>{{&a, "foo_total", "counter", "A counter.", 4},
                                         {&a, "bar", "gauge", "", 4},
                                         {&b, "foo_total", "unknown", "", 2},
                                         {&b, "bar", "unknown", "", 2},
                                         {&c, "bar", "counter", "Other help.", 2}}) {
    const auto got = k.loop->appender->Named(k.name);
    ASSERT_EQ(got.size(), k.count) << k.name;
    for (const auto& s : got) {
      EXPECT_EQ(s.type, k.type) << k.name;
      EXPECT_EQ(s.help, k.help) << k.name;
    }
  }
}

// A loop run on a clock that moves only when the loop waits or scrapes: each wait the loop asks for moves it by that
// much plus late, each scrape by its entry of scrape_times. Past those scrapes the loop waits until it is stopped.
struct SteppedLoop {
  static constexpr uint64_t kJitterSeed = 77;
  static constexpr auto kStart = std::chrono::system_clock::time_point(1'700'000'000'123ms);

  SteppedLoop(std::chrono::nanoseconds interval, std::chrono::nanoseconds late,
              std::vector<std::chrono::nanoseconds> scrape_times)
      : d([](const ServedRequest&) { return ServedResponse{.body = Body(3)}; }, {},
          [&, interval, late, scrape_times](ScrapeConfig& cfg, ScrapeLoopOptions& o) {
            cfg.scrape_interval = interval;
            cfg.scrape_timeout = 400ms;
            o.jitter_seed = kJitterSeed;
            o.now = [this] { return clock.Now(); };
            o.logger = log::Logger(log_core);
            auto hooks = std::make_shared<LoopTestHooks>();
            hooks->scrape_completed = [this, scrape_times](Loop&) {
              if (scraped < scrape_times.size()) clock.Advance(scrape_times[scraped]);
              ++scraped;
            };
            hooks->wait = [this, late, n = scrape_times.size()](std::chrono::nanoseconds w) {
              absl::MutexLock lock(&mu);
              waits.push_back(w);
              if (scraped >= n) {
                parked = true;
                return std::chrono::nanoseconds(24h);
              }
              clock.Advance(w + late);
              return std::chrono::nanoseconds(0);
            };
            o.test_hooks = std::move(hooks);
          }),
        scrapes(scrape_times.size()) {}

  // Runs the loop through its scrapes, until it waits past them, and stops it.
  void Run() {
    d.loop->Run();
    EXPECT_TRUE(WaitFor([&] { return parked.load(); }));
    d.loop->Stop();
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    absl::MutexLock lock(&mu);
    return waits;
  }

  SteppedClock clock{kStart};
  std::shared_ptr<instrument::testing::CapturingCore> log_core = std::make_shared<instrument::testing::CapturingCore>();
  std::atomic<size_t> scraped{0};
  std::atomic<bool> parked{false};
  absl::Mutex mu;
  std::vector<std::chrono::nanoseconds> waits ABSL_GUARDED_BY(mu);
  DirectLoop d;
  size_t scrapes;
};

// Every wake-up comes 3 ms late and every scrape takes 40 ms, and still the timestamps sit on the grid that the
// target's offset fixed, and each wait ends at the next grid point rather than an interval after the scrape.
TEST(ScrapeLoopTest, ScrapesAtAFixedPhaseWithAlignedTimestampsAndReportSeries) {
  constexpr auto kInterval = 500ms;
  constexpr auto kLate = 3ms;  // within the tolerance: a hundredth of the interval
  constexpr auto kScrapeTime = 40ms;
  constexpr int kScrapes = 4;
  SteppedLoop run(kInterval, kLate, std::vector<std::chrono::nanoseconds>(kScrapes, kScrapeTime));
  run.Run();
  DirectLoop& d = run.d;

  // The first scrape waits for the offset, and on to the slot grid: a hundredth of the interval, below the runtime's
  // step.
  const auto offset = d.target->Offset(kInterval, SteppedLoop::kJitterSeed, SteppedLoop::kStart);
  const auto waits = run.Waits();
  ASSERT_EQ(waits.size(), static_cast<size_t>(kScrapes + 1));
  EXPECT_EQ(waits[0], FirstScrapeWait(SteppedLoop::kStart, offset, 5ms));
  EXPECT_GE(waits[0], offset);
  auto ups = d.appender->Named("up");
  ASSERT_EQ(ups.size(), static_cast<size_t>(kScrapes));
  for (int i = 0; i < kScrapes; ++i) {
    EXPECT_EQ(ups[i].t, UnixMillis(SteppedLoop::kStart + waits[0] + kLate + i * kInterval)) << i;
  }
  // The first scrape set the grid where it woke; the later ones woke late of it.
  EXPECT_EQ(waits[1], kInterval - kScrapeTime);
  for (int i = 2; i <= kScrapes; ++i) EXPECT_EQ(waits[i], kInterval - kLate - kScrapeTime) << i;

  const auto& up = ups[0];
  EXPECT_EQ(up.v, 1);
  EXPECT_EQ(up.type, "gauge");
  EXPECT_EQ(up.labels,
            "{__name__=\"up\", instance=\"" + d.server.address() + "\", job=\"job\", quorvcollector_id=\"cid\"}");
  std::vector<std::string> report_names;
  for (auto& s : d.appender->samples()) {
    if (s.t == up.t && s.lset.Get("__name__").find("foo") == std::string_view::npos) {
      report_names.push_back(std::string(s.lset.Get("__name__")));
    }
  }
  EXPECT_EQ(report_names, (std::vector<std::string>{"up", "scrape_duration_seconds", "scrape_samples_scraped",
                                                    "scrape_samples_post_metric_relabeling", "scrape_series_added",
                                                    "scrape_failed"}));
  EXPECT_EQ(d.appender->Named("scrape_samples_scraped")[0].v, 3);
  EXPECT_EQ(d.appender->Named("scrape_series_added")[0].v, 3);
  EXPECT_EQ(d.appender->Named("scrape_failed")[0].v, 0);
  auto foo = d.appender->Named("foo_total");
  ASSERT_EQ(foo.size(), 3u * kScrapes);
  EXPECT_EQ(foo[0].type, "counter");
  EXPECT_EQ(foo[0].help, "A counter.");
  EXPECT_EQ(foo[0].labels, "{__name__=\"foo_total\", i=\"0\", instance=\"" + d.server.address() + "\", job=\"job\"}");
  // The second scrape comes from the series cache: the same labels.
  EXPECT_EQ(foo[3].labels, foo[0].labels);
  EXPECT_EQ(foo[3].t, foo[0].t + 500);

  auto reqs = d.server.requests();
  EXPECT_EQ(reqs[0].headers["accept"],
            "application/openmetrics-text;version=0.0.1,text/plain;version=0.0.4;q=0.5,*/*;q=0.1");
  EXPECT_EQ(reqs[0].headers["x-prometheus-scrape-timeout-seconds"], "0.4");
  EXPECT_EQ(reqs[0].headers["user-agent"], "quorvcollector/v1-r1");
  EXPECT_EQ(reqs[0].headers["accept-encoding"], "gzip");
  auto outcomes = d.target->LastScrapeOutcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Health, "up");
  EXPECT_EQ(outcomes[0].Protocol, "text");
  EXPECT_EQ(outcomes[0].HTTPStatusCode, 200);
}

// A scrape that takes longer than the interval is followed at once by the next, which is stamped with its own time;
// the one after is back on the grid.
TEST(ScrapeLoopTest, AScrapeLongerThanTheIntervalIsFollowedAtOnce) {
  SteppedLoop run(500ms, 0ms, {10ms, 650ms, 10ms, 10ms});
  run.Run();
  const auto offset = run.Waits().at(0);
  const int64_t first = UnixMillis(SteppedLoop::kStart + offset);
  std::vector<int64_t> times;
  for (const auto& up : run.d.appender->Named("up")) times.push_back(up.t - first);
  EXPECT_EQ(times, (std::vector<int64_t>{0, 500, 1150, 1500}));
  // No wait after the long scrape.
  EXPECT_EQ(run.Waits(), (std::vector<std::chrono::nanoseconds>{offset, 490ms, 340ms, 490ms}));

  // One warning, after the long scrape, and its times are times.
  std::vector<instrument::testing::LoggedEntry> warnings;
  for (const auto& e : run.log_core->Entries()) {
    if (e.message == "scrape loop cannot keep up with target interval") warnings.push_back(e);
  }
  ASSERT_EQ(warnings.size(), 1u);
  const auto at = [&](int64_t ms) { return SteppedLoop::kStart + offset + std::chrono::milliseconds(ms); };
  EXPECT_EQ(warnings[0].level, log::Level::kWarn);
  EXPECT_EQ(warnings[0].Time("prevTargetTime"), at(500));
  EXPECT_EQ(warnings[0].Time("nextScrapeTime"), at(1000));
  EXPECT_EQ(warnings[0].Time("lastScrapeTime"), at(500));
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
  // The loop of the new configuration takes over at its own pace.
  ASSERT_TRUE(WaitFor([&] {
    auto ups = app->Named("up");
    return !ups.empty() && ups.back().v == 0;
  }));
  EXPECT_EQ(app->Named("scrape_samples_scraped").back().v, 3);
  EXPECT_EQ(app->Named("scrape_series_added").back().v, 2);
  EXPECT_EQ(ErrSampleLimit().Message(),
            h.mgr->TargetsActive().at("job").at(0)->LastScrapeOutcomes().at(0).Error.Message());
}

// A reload gives the pool a new client; the old one's idle connection is closed rather than left to time out, and a
// stopped pool closes its own.
TEST(ScrapeLoopTest, AReloadAndAStopCloseTheReplacedClientsConnections) {
  Harness h([](const ServedRequest&) { return ServedResponse{.body = Body(1)}; });
  auto job = h.Job();
  h.Apply({job});
  h.Targets({h.server.address()});
  h.WaitFlushes(1);
  EXPECT_EQ(h.server.open_connections(), 1u);

  job.http_client_config.http_headers = {{"X-Generation", {.values = {"2"}}}};
  h.Apply({job});
  ASSERT_TRUE(WaitFor([&] {
    auto reqs = h.server.requests();
    return !reqs.empty() && reqs.back().headers.contains("x-generation");
  }));
  ASSERT_TRUE(WaitFor([&] { return h.server.open_connections() == 1; }));

  h.Apply({});
  ASSERT_TRUE(WaitFor([&] { return h.server.open_connections() == 0; }));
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
  // Stamped when the pool let the target go: after the test sent the change, before the markers were seen.
  EXPECT_GE(stale_up_t, UnixMillis(removed));
  EXPECT_LE(stale_up_t, UnixMillis(emitted));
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
  EXPECT_EQ(h.mgr->Staleness().Pending(), 0u);
}

TEST(ScrapeLoopTest, BodiesAreParsedAsTheyArrive) {
  // The target writes half of its body and then waits for the test: the samples of that half reach the appender
  // while the rest is still to come, plain, gzip and protobuf alike.
  const std::string text = Body(4000);
  const std::string zipped = testing::Gzip(text);
  std::string proto;
  for (int i = 0; i < 4000; ++i) {
    namespace pb = textparse::testing;
    pb::Msg metric;
    metric.Sub(pb::field::kMetricLabel, pb::Label("i", std::to_string(i)))
        .Sub(pb::field::kMetricCounter, pb::Msg().Double(pb::field::kValue, i));
    proto += pb::Delimited(pb::Family("foo_total", "A counter.", 0, {metric}));
  }
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto stall = [&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return release; });
  };
  Harness h([&](const ServedRequest& r) {
    if (r.target == "/gzip") {
      return ServedResponse{.content_encoding = "gzip", .body = zipped, .stall_at = zipped.size() / 2, .stall = stall};
    }
    if (r.target == "/proto") {
      return ServedResponse{
          .content_type =
              "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited",
          .body = proto,
          .stall_at = proto.size() / 2,
          .stall = stall};
    }
    return ServedResponse{.body = text, .stall_at = text.size() / 2, .stall = stall};
  });
  for (std::string path : {"/plain", "/gzip", "/proto"}) {
    {
      std::lock_guard lock(mu);
      release = false;
    }
    const std::string& body = path == "/proto" ? proto : text;
    auto job = h.Job(path, 1s);
    job.scrape_timeout = 25s;
    h.Apply({job});
    h.Targets({h.server.address()});
    std::shared_ptr<RecordingAppender> app;
    ASSERT_TRUE(WaitFor(
        [&] {
          app = h.Appender(path);
          return app && app->pending() >= 1000;
        },
        15s))
        << path;
    EXPECT_EQ(app->flushes(), 0) << path;
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    app = h.WaitFlushes(1, path);
    EXPECT_EQ(app->Named("up").at(0).v, 1) << path;
    EXPECT_EQ(app->Named("foo_total").size(), 4000u) << path;
    auto outcome = h.mgr->TargetsActive().at("job").at(0)->LastScrapeOutcomes().at(0);
    EXPECT_EQ(outcome.BodySize, static_cast<int64_t>(body.size())) << path;
    EXPECT_EQ(outcome.BodySample, body.substr(0, 1024)) << path;
    h.ch.Send(TargetSets{{"job", {}}});
    ASSERT_TRUE(WaitFor([&] { return h.mgr->TargetsActive()["job"].empty(); }));
  }
}

TEST(ScrapeLoopTest, AParseThatGivesUpItsWorkerAtEveryBufferStillReadsItAll) {
  // Two targets share the one worker, and their parses let it go at each buffer of their long bodies.
  const std::string text = Body(30000);
  const std::string zipped = testing::Gzip(text);
  Harness h(
      [&](const ServedRequest& r) {
        if (r.target == "/gzip") return ServedResponse{.content_encoding = "gzip", .body = zipped};
        return ServedResponse{.body = text};
      },
      {}, {.worker_threads = 1, .parse_slice = std::chrono::nanoseconds::zero()});
  auto plain = h.Job("/plain", 1s);
  plain.job_name = "plain";
  auto gzip = h.Job("/gzip", 1s);
  gzip.job_name = "gzip";
  h.Apply({plain, gzip});
  TargetGroup g{.targets = {labels::Labels::FromStrings("__address__", h.server.address())}, .source = "test"};
  h.ch.Send(TargetSets{{"plain", {g}}, {"gzip", {g}}});
  for (std::string path : {"/plain", "/gzip"}) {
    auto app = h.WaitFlushes(1, path);
    // A slow machine may have flushed a later scrape too: every flushed scrape is whole and up.
    size_t up = 0, series = 0;
    for (const auto& s : app->samples()) {
      if (s.lset.Get("__name__") == "up") {
        ++up;
        EXPECT_EQ(s.v, 1) << path;
      } else if (s.lset.Get("__name__") == "foo_total") {
        ++series;
      }
    }
    EXPECT_GE(up, 1u) << path;
    EXPECT_EQ(series, 30000u * up) << path;
  }
}

TEST(ScrapeLoopTest, AGzipBodyDamagedPartWayKeepsTheSamplesBeforeTheDamage) {
  const std::string text = Body(4000);
  std::string zipped = testing::Gzip(text);
  // Garbage in the second half of the deflate stream.
  for (size_t i = zipped.size() * 3 / 4; i < zipped.size() * 3 / 4 + 64; ++i) zipped[i] = static_cast<char>(0xff);
  Harness h([&](const ServedRequest&) { return ServedResponse{.content_encoding = "gzip", .body = zipped}; });
  h.Apply({h.Job()});
  h.Targets({h.server.address()});
  auto app = h.WaitFlushes(1);
  EXPECT_EQ(app->Named("up").at(0).v, 0);
  const size_t kept = app->Named("foo_total").size();
  EXPECT_GT(kept, 1000u);
  EXPECT_LT(kept, 4000u);
  auto err = h.mgr->TargetsActive().at("job").at(0)->LastScrapeOutcomes().at(0).Error;
  EXPECT_TRUE(err.Message().starts_with("failed to decompress payload: gzip: ")) << err.Message();
}

TEST(ScrapeLoopTest, FirstScrapeWaitEndsOnTheSlotGrid) {
  using T = std::chrono::system_clock::time_point;
  const struct {
    T now;
    std::chrono::nanoseconds offset, slot, want;
  } cases[] = {
      {T(1000s), 1234567us, 0ns, 1234567us},      // no slot: the offset itself
      {T(1000s), 1230ms, 10ms, 1230ms},           // already on the grid
      {T(1000s), 1234567us, 10ms, 1240ms},        // carried on to the next step
      {T(1000s + 3ms), 1234567us, 10ms, 1237ms},  // the grid is of Unix time, not of the call
      {T(-1000s - 8ms), 2ms, 5ms, 3ms},           // before the epoch
      {T(1000s), 0ns, 25ms, 0ns},                 // due now, on the grid
      {T(1000s + 1ns), 0ns, 25ms, 25ms - 1ns},    // due now, past it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstScrapeWait(c.now, c.offset, c.slot), c.want)
        << c.now.time_since_epoch().count() << " " << c.offset.count() << " " << c.slot.count();
  }
}

TEST(ScrapeLoopTest, TimestampAligner) {
  using T = std::chrono::system_clock::time_point;
  const T base{std::chrono::seconds(1000)};
  TimestampAligner a(15s, 10ms);
  EXPECT_EQ(a.AlignTimestamps(base), base);
  EXPECT_EQ(a.AlignTimestamps(base + 15004ms), base + 15s);
  EXPECT_EQ(a.AlignTimestamps(base + 29995ms), base + 30s);
  EXPECT_EQ(a.Grid(), base + 30s);
  EXPECT_EQ(a.AlignTimestamps(base + 45050ms), base + 45050ms);
  EXPECT_EQ(a.Grid(), base + 45s);
}

}  // namespace
}  // namespace quorv::scrape

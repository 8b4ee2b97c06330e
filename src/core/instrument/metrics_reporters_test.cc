/*
 * Checks the way from a metrics section to Prometheus text. The end-to-end tests build a scope
 * with NewRootScopeAndReporters, catch the renderer in a Routes value, record through the scope
 * and look for whole lines in the rendered body. Other tests cover the sanitising tables, the
 * words of the enums, the default lists and the failures. The last one drives NewRootScopeReporter
 * over a registry of its own and waits for a periodic report.
 */
#include "core/instrument/metrics_reporters.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testutil/eventually.h"
#include "core/instrument/prom/scope_reporter.h"
#include "core/instrument/scope/scope.h"

namespace quorv::instrument {
namespace {

// Handlers by path, as a router would hold them.
struct Routes {
  std::map<std::string, RenderFunc> handlers;
  // The returned function keeps a pointer to this object, so the Routes value has to outlive it. A
  // second renderer at the same path replaces the first.
  HandlerRegistrar Registrar() {
    return [this](std::string path, RenderFunc render) { handlers[path] = std::move(render); };
  }
  // Each call renders anew and so shows the registry as it is at that moment. An unknown path
  // gives a marker text, which a failed line check then prints as the body.
  std::string Get(const std::string& path) {
    auto it = handlers.find(path);
    return it == handlers.end() ? "<no handler>" : it->second();
  }
};

// The newline put before the body lets its first line match like the others. The one after the
// line rules out partial matches: "ok 1" is not found in "ok 10". A last line with no newline
// after it would not match.
bool HasLine(const std::string& body, std::string_view line) {
  return ("\n" + body).find("\n" + std::string(line) + "\n") != std::string::npos;
}

TEST(SanitizationTest, TablesPerType) {
  struct Case {
    MetricSanitizationType::Value type;
    std::string name, key, value;  // sanitised forms of the inputs below
  };
  // The space, the é and the colon are the three characters that become "___". The é takes two
  // bytes in UTF-8 but counts as one character, so it gives one underscore.
  const std::string in = "a.b-c_d é:1";
  for (const Case& c : std::vector<Case>{
           {MetricSanitizationType::kNone, in, in, in},
           {MetricSanitizationType::kMX, "a.b-c_d___1", "a_b-c_d___1", "a.b-c_d___1"},
           {MetricSanitizationType::kPrometheus, "a_b_c_d___1", "a_b_c_d___1", "a_b_c_d___1"},
           {MetricSanitizationType::kPrometheusRelaxed, "a_b_c_d___1", "a_b_c_d___1", in},
       }) {
    scope::Sanitizer s(NewOptions(MetricSanitizationType{c.type}));
    EXPECT_EQ(s.Name(in), c.name) << c.type;
    EXPECT_EQ(s.Key(in), c.key) << c.type;
    EXPECT_EQ(s.Value(in), c.value) << c.type;
  }
  // A number outside the enum takes the default branch of NewOptions, as kNone does.
  EXPECT_FALSE(NewOptions(MetricSanitizationType{MetricSanitizationType::Value(9)}).has_value());
}

// Words are matched exactly, so a capital letter is enough to be refused. An empty word is
// accepted, but with a different meaning in each enum: "simple" for the extended level and "none"
// for sanitising.
TEST(MetricsEnumsTest, ParseWords) {
  EXPECT_EQ(ExtendedMetricsType::Parse("")->value, ExtendedMetricsType::kSimple);
  EXPECT_EQ(ExtendedMetricsType::Parse("detailed")->value, ExtendedMetricsType::kDetailed);
  auto bad = ExtendedMetricsType::Parse("Detailed");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "invalid ExtendedMetricsType 'Detailed' valid types are: \"none\", \"simple\", \"moderate\", \"detailed\", "
            "\"runtime\"");
  EXPECT_EQ(ExtendedMetricsType{ExtendedMetricsType::Value(7)}.String(), "unknown");
  EXPECT_EQ(MetricSanitizationType::Parse("")->value, MetricSanitizationType::kNone);
  EXPECT_EQ(MetricSanitizationType::Parse("prometheus-relaxed")->value, MetricSanitizationType::kPrometheusRelaxed);
  auto bad_s = MetricSanitizationType::Parse("Prometheus");
  ASSERT_FALSE(bad_s.has_value());
  EXPECT_EQ(bad_s.error().Message(),
            "invalid MetricSanitizationType 'Prometheus' valid types are: \"none\", \"mx\", \"prometheus\", "
            "\"prometheus-relaxed\"");
}

// The indexes sit where the generating groups meet: 0 to 14 are the 15 short values up to 1 s, 15
// to 32 the half-second steps up to 10 s, 33 starts at 15 s, 43 at 150 s and 47 at 900 s. A value
// added to one group shifts the indexes after it.
TEST(DefaultsTest, BucketsAndObjectives) {
  auto b = DefaultHistogramTimerHistogramBuckets();
  ASSERT_EQ(b.size(), 57u);
  EXPECT_DOUBLE_EQ(b.front(), 0.002);
  EXPECT_DOUBLE_EQ(b[14], 1);
  EXPECT_DOUBLE_EQ(b[15], 1.5);
  EXPECT_DOUBLE_EQ(b[32], 10);
  EXPECT_DOUBLE_EQ(b[33], 15);
  EXPECT_DOUBLE_EQ(b[43], 150);
  EXPECT_DOUBLE_EQ(b[47], 900);
  EXPECT_DOUBLE_EQ(b.back(), 3600);
  EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
  EXPECT_EQ(DefaultSummaryQuantileObjectives().size(), 5u);
}

TEST(NewRootScopeAndReportersTest, PrometheusWithDefaults) {
  MetricsConfiguration cfg;
  cfg.prometheus.emplace();
  // The blanks on both sides show that the path is trimmed before the registrar gets it; the
  // lookups below use "/custom".
  cfg.prometheus->handler_path = "  /custom \t";
  cfg.sanitization = MetricSanitizationType{MetricSanitizationType::kPrometheus};
  // The tag value has a dot because kPrometheus sanitises values too: "a.b" is expected as "a_b"
  // in the body.
  cfg.scope = ScopeConfiguration{.prefix = "app", .tags = {{"zone", "a.b"}}};
  Routes routes;
  auto r = NewRootScopeAndReporters(cfg, {.registrar = routes.Registrar()});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The defaults are written into the section.
  EXPECT_EQ(cfg.prometheus->default_histogram_buckets.size(), 57u);
  EXPECT_EQ(cfg.prometheus->default_summary_objectives.size(), 5u);
  ASSERT_EQ(routes.handlers.count("/custom"), 1u);
  ASSERT_TRUE(r->reporters.prometheus_reporter.has_value());
  EXPECT_EQ(r->reporters.all_reporters.size(), 1u);

  r->scope.Gauge("build-information").Update(1);
  r->scope.Timer("latency").Record(std::chrono::milliseconds(250));
  // An Error tests true when it holds a failure, so false means the close succeeded. Closing comes
  // before the read so that the gauge has been reported by then.
  EXPECT_FALSE(r->closer());
  std::string body = routes.Get("/custom");
  EXPECT_TRUE(HasLine(body, "# TYPE app_build_information gauge")) << body;
  EXPECT_TRUE(HasLine(body, "app_build_information{zone=\"a_b\"} 1")) << body;
  // Timers are summaries unless the section says "histogram".
  EXPECT_TRUE(HasLine(body, "# TYPE app_latency summary")) << body;
  // The 250 ms recording is exported in seconds, and with a single sample the median is that
  // sample.
  EXPECT_TRUE(HasLine(body, "app_latency{zone=\"a_b\",quantile=\"0.5\"} 0.25")) << body;
  // The process collector is registered, without open descriptors.
  EXPECT_TRUE(HasLine(body, "# TYPE process_cpu_seconds_total counter")) << body;
  EXPECT_EQ(body.find("process_open_fds"), std::string::npos);
}

TEST(NewRootScopeAndReportersTest, HistogramTimersAndRelaxedValues) {
  MetricsConfiguration cfg;
  cfg.prometheus = PrometheusConfiguration{.timer_type = "histogram", .default_histogram_buckets = {{0.1}, {1}}};
  cfg.sanitization = MetricSanitizationType{MetricSanitizationType::kPrometheusRelaxed};
  Routes routes;
  auto r = NewRootScopeAndReporters(cfg, {.registrar = routes.Registrar()});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(cfg.prometheus->default_histogram_buckets.size(), 2u);  // given lists are kept
  // 500 ms lies above the 0.1 s bound and below the 1 s bound, so the buckets count 0 and 1. The
  // dot in the tag value survives because the relaxed type limits only names and keys.
  r->scope.Tagged({{"path", "a.b"}}).Timer("t").Record(std::chrono::milliseconds(500));
  // No handler path is configured, so the default applies. The body is read before the close: a
  // timer recording shows in the registry without waiting for a report.
  std::string body = routes.Get("/metrics");
  EXPECT_TRUE(HasLine(body, "t_bucket{path=\"a.b\",le=\"0.1\"} 0")) << body;
  EXPECT_TRUE(HasLine(body, "t_bucket{path=\"a.b\",le=\"1\"} 1")) << body;
  EXPECT_TRUE(HasLine(body, "t_sum{path=\"a.b\"} 0.5")) << body;
  EXPECT_FALSE(r->closer());
}

TEST(NewRootScopeAndReportersTest, SummariesKeepTheirObjectives) {
  // Under histogram timers too: a summary reports its own quantiles, not the section's defaults, and a second ask
  // for the name (other objectives, a plain timer) gives the same metric.
  MetricsConfiguration cfg;
  // Histogram timers are chosen so that a summary wrongly built as a timer of the section's type
  // would show up as bucket lines.
  cfg.prometheus = PrometheusConfiguration{.timer_type = "histogram"};
  Routes routes;
  auto r = NewRootScopeAndReporters(cfg, {.registrar = routes.Registrar()});
  ASSERT_TRUE(r.has_value());
  const std::vector<scope::Objective> objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  // Nothing is recorded on this one. Asking for it is enough to export its series, with a count of
  // 0 and NaN as quantile.
  auto idle = r->scope.Tagged({{"call", "idle"}}).Summary("rpc_seconds", objectives);
  auto busy = r->scope.Tagged({{"call", "busy"}}).Summary("rpc_seconds", objectives);
  EXPECT_TRUE(busy.SameMetric(r->scope.Tagged({{"call", "busy"}}).Summary("rpc_seconds", {{0.1, 0.1}})));
  EXPECT_TRUE(busy.SameMetric(r->scope.Tagged({{"call", "busy"}}).Timer("rpc_seconds")));
  // One recording for each of 1 to 100 ms puts the 0.5, 0.9 and 0.99 quantiles at 50, 90 and 99
  // ms, exported as 0.05, 0.09 and 0.099 seconds.
  for (int i = 1; i <= 100; ++i) busy.Record(std::chrono::milliseconds(i));
  std::string body = routes.Get("/metrics");
  EXPECT_TRUE(HasLine(body, "# TYPE rpc_seconds summary")) << body;
  for (const char* line :
       {"rpc_seconds{call=\"idle\",quantile=\"0.5\"} NaN", "rpc_seconds_count{call=\"idle\"} 0",
        "rpc_seconds{call=\"busy\",quantile=\"0.5\"} 0.05", "rpc_seconds{call=\"busy\",quantile=\"0.9\"} 0.09",
        "rpc_seconds{call=\"busy\",quantile=\"0.99\"} 0.099", "rpc_seconds_count{call=\"busy\"} 100"}) {
    EXPECT_TRUE(HasLine(body, line)) << line << "\n" << body;
  }
  // 0.75 is among the section's default objectives but not among those given here, so finding it
  // would mean the defaults were used.
  EXPECT_EQ(body.find("quantile=\"0.75\""), std::string::npos) << body;
  EXPECT_EQ(body.find("rpc_seconds_bucket"), std::string::npos) << body;
  EXPECT_FALSE(r->closer());
}

TEST(NewRootScopeAndReportersTest, UnsanitisedNamesAreExportedInPrometheusForm) {
  // Without sanitisation, and under "mx", scopes keep characters that Prometheus names cannot hold; the export
  // writes them as "_" rather than dropping the metric.
  for (auto type : {std::optional<MetricSanitizationType>{},
                    std::optional<MetricSanitizationType>{MetricSanitizationType{MetricSanitizationType::kMX}}}) {
    MetricsConfiguration cfg;
    cfg.prometheus.emplace();
    cfg.sanitization = type;
    Routes routes;
    // The handler captures this list by reference, so the list is declared before the scope and
    // outlives it.
    std::vector<std::string> errors;
    auto r =
        NewRootScopeAndReporters(cfg, {.registrar = routes.Registrar(),
                                       .prometheus_on_error = [&](const Error& e) { errors.push_back(e.Message()); }});
    ASSERT_TRUE(r.has_value());
    // Dashes turn into "_" in the name and the keys but stay in the date, since a Prometheus label
    // value may hold them.
    r->scope.Tagged({{"build-date", "2026-01-02"}, {"compiler-version", "12.2"}}).Gauge("build-information").Update(1);
    r->scope.SubScope("scrape").Counter("sample-drop").Inc(2);
    // A Prometheus name cannot start with a digit. The "_" is put before the digit and does not
    // replace it, so "1st" becomes "_1st".
    r->scope.Counter("1st").Inc();
    // The dot and the é give one underscore each, so the key becomes "k__".
    r->scope.Tagged({{"k.é", "v"}}).Counter("ok").Inc();
    EXPECT_FALSE(r->closer());
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
    const std::string body = routes.Get("/metrics");
    EXPECT_TRUE(HasLine(body, "build_information{build_date=\"2026-01-02\",compiler_version=\"12.2\"} 1")) << body;
    EXPECT_TRUE(HasLine(body, "scrape_sample_drop 2")) << body;
    EXPECT_TRUE(HasLine(body, "_1st 1")) << body;
    EXPECT_TRUE(HasLine(body, "ok{k__=\"v\"} 1")) << body;
  }
}

TEST(NewRootScopeAndReportersTest, RefusedMetricsGoToTheErrorHandler) {
  MetricsConfiguration cfg;
  cfg.prometheus.emplace();
  Routes routes;
  std::vector<std::string> errors;
  auto r = NewRootScopeAndReporters(cfg, {.registrar = routes.Registrar(), .prometheus_on_error = [&](const Error& e) {
                                            errors.push_back(e.Message());
                                          }});
  ASSERT_TRUE(r.has_value());
  r->scope.Tagged({{"__reserved", "1"}}).Counter("r").Inc();  // reserved label names stay refused
  // This first use ties the name "c" to the label "a". The next line asks for it with "b" and is
  // refused, while this series goes on counting.
  r->scope.Tagged({{"a", "1"}}).Counter("c").Inc();
  r->scope.Tagged({{"b", "1"}}).Counter("c").Inc();  // the same name with other tag keys
  EXPECT_FALSE(r->closer());
  // One error for the reserved label and one for the differing tag keys, in the order of the calls
  // above.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("\"__reserved\" is not a valid label name"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("has different label names or a different help string"), std::string::npos);
  std::string body = routes.Get("/metrics");
  EXPECT_TRUE(HasLine(body, "c{a=\"1\"} 1")) << body;
  EXPECT_EQ(body.find("b=\"1\""), std::string::npos);
}

TEST(NewRootScopeAndReportersTest, Failures) {
  MetricsConfiguration none;
  auto r = NewRootScopeAndReporters(none, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no reporter configured");

  MetricsConfiguration prom;
  prom.prometheus.emplace();
  // NewRootScope passes no registrar and the address is still empty, so there is no way to serve
  // the text. The failed call has already filled the default lists in prom, and the next call
  // keeps them.
  auto no_router = NewRootScope(prom);
  ASSERT_FALSE(no_router.has_value());
  EXPECT_EQ(no_router.error().Message(), "must specify a DefaultServeMux option when not specifying a listener");

  // With a listen address the server serves the renderer itself, so no registrar is needed.
  prom.prometheus->listen_address = " 127.0.0.1:9100 ";
  auto own = NewRootScopeAndReporters(prom, {});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->reporters.prometheus_reporter->listen_address, "127.0.0.1:9100");
  // The renderer works without having been registered anywhere, and a process metric in its text
  // shows that the collector is in the registry.
  EXPECT_NE(own->reporters.prometheus_reporter->render().find("process_max_fds"), std::string::npos);
  EXPECT_FALSE(own->closer());
}

TEST(NewRootScopeReporterTest, UsesPrefixTagsAndInterval) {
  MetricsConfiguration cfg;
  cfg.scope = ScopeConfiguration{.prefix = "p", .reporting_interval = std::chrono::milliseconds(5)};
  cfg.sanitization = MetricSanitizationType{MetricSanitizationType::kPrometheus};
  EXPECT_EQ(cfg.ReportInterval(), std::chrono::milliseconds(5));
  // This variable holds the registry, kept here so that the test can gather from it directly.
  auto reporter = std::make_shared<prom::Registry>();
  prom::ReporterOptions ro;
  ro.registry = reporter;
  auto [root, closer] = NewRootScopeReporter(cfg, prom::NewReporter(ro));
  root.Counter("c").Inc(2);
  std::string text;
  // The report comes at the interval and not from this thread's calls, so the test polls for it.
  // The text is cleared each round so that it holds a single gathering.
  testutil::Eventually([&] {
    text.clear();
    prom::WriteText(reporter->Gather().families, &text);
    return text.find("p_c 2") != std::string::npos;
  });
  EXPECT_NE(text.find("p_c 2"), std::string::npos) << text;  // reported at the interval, before any close
  EXPECT_FALSE(closer());
}

}  // namespace
}  // namespace quorv::instrument

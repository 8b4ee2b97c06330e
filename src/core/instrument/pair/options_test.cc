/*
 * Exercises the pair end to end by collecting the registered render functions in a map and
 * matching lines of the text they return, with no HTTP server involved. Other tests check refused
 * configurations by their exact messages, and the closing and deriving of an Options value with
 * hand-made closers and a capturing reporter. Scope metrics are read only after a close, because
 * values written to a scope reach the registries through its reporters.
 */
#include "core/instrument/pair/options.h"

#include <gtest/gtest.h>

#include "core/instrument/prom/metric_vec.h"
#include "core/instrument/scope/scope.h"
#include "core/instrument/testing/capturing_reporter.h"

namespace quorv::instrument::pair {
namespace {

// Plays the part of the server's route table. The registrar captures this, so a Routes must
// outlive every call to it; a second handler at the same path replaces the first, and Get throws
// for a path that was not registered.
struct Routes {
  std::map<std::string, RenderFunc> handlers;
  HandlerRegistrar Registrar() {
    return [this](std::string path, RenderFunc render) { handlers[path] = std::move(render); };
  }
  std::string Get(const std::string& path) { return handlers.at(path)(); }
};

// Matches whole lines: the newline put in front of the body lets its first line match, and the one
// after the line stops "extended_x 3" from matching "extended_x 30". A last line with no newline
// at its end is not found.
bool HasLine(const std::string& body, std::string_view line) {
  return ("\n" + body).find("\n" + std::string(line) + "\n") != std::string::npos;
}

// The Prometheus section is present but empty, so its defaults have to be filled in by the code
// under test. The sanitization turns a name such as "build-information" into "build_information".
MetricsConfiguration PrometheusConfig() {
  MetricsConfiguration cfg;
  cfg.prometheus.emplace();
  cfg.sanitization = MetricSanitizationType{MetricSanitizationType::kPrometheus};
  return cfg;
}

TEST(InstrumentOptionsPairTest, DefaultReachesBothRegistriesExtendedOnlyTheSecond) {
  MetricsConfiguration cfg = PrometheusConfig();
  Routes routes;
  auto p = NewInstrumentOptionsPair(cfg, routes.Registrar(), log::Nop(), log::Nop());
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // One handler for each registry; the combined root scope behind the Default options adds none.
  ASSERT_EQ(routes.handlers.size(), 2u);
  EXPECT_EQ(p->prometheus_listen_address, "");
  ASSERT_TRUE(p->default_registry && p->extended_registry);
  EXPECT_NE(p->default_registry, p->extended_registry);
  EXPECT_EQ(p->options.default_options.PromRegistry(), p->default_registry);
  EXPECT_EQ(p->options.extended_options.PromRegistry(), p->extended_registry);
  // The caller's section keeps its handler path and gains the defaults.
  EXPECT_EQ(cfg.prometheus->handler_path, "");
  EXPECT_EQ(cfg.prometheus->default_histogram_buckets.size(), 57u);

  p->options.default_options.MetricsScope().Gauge("build-information").Update(1);
  p->options.extended_options.MetricsScope().Counter("x").Inc(3);
  // An Error tests true when it holds a failure, so this expects the close to succeed. Closing
  // also pushes the scope values out to the reporters, so it has to come before the two renders.
  EXPECT_FALSE(p->options.Close());

  std::string a = routes.Get("/metrics");
  std::string b = routes.Get("/metrics-extended");
  for (const std::string* body : {&a, &b}) {
    EXPECT_TRUE(HasLine(*body, "build_information 1")) << *body;
    EXPECT_TRUE(HasLine(*body, "client_send_server_receive_delta_seconds 0")) << *body;
    EXPECT_TRUE(HasLine(*body, "# TYPE process_resident_memory_bytes gauge")) << *body;
  }
  EXPECT_TRUE(HasLine(b, "extended_x 3")) << b;
  EXPECT_EQ(a.find("extended_x"), std::string::npos) << a;
}

TEST(InstrumentOptionsPairTest, ExtendedRegistryTakesDirectRegistrations) {
  MetricsConfiguration cfg = PrometheusConfig();
  Routes routes;
  auto p = NewInstrumentOptionsPair(cfg, routes.Registrar(), log::Nop(), log::Nop());
  ASSERT_TRUE(p.has_value());
  auto grpc = prom::NewCounterVec("grpc_client_started_total", "Total number of RPCs started on the client.",
                                  {"grpc_type", "grpc_service", "grpc_method"});
  // Registering straight on the registry bypasses the scopes, so the count is visible at once and
  // no Close is needed before rendering.
  ASSERT_FALSE(p->extended_registry->Register(grpc));
  (*grpc->WithLabelValues(std::vector<std::string>{"unary", "svc", "Call"}))->Inc();
  // The labels come out in alphabetical order, method before service before type, although the
  // vector was declared with type first.
  EXPECT_TRUE(HasLine(routes.Get("/metrics-extended"),
                      "grpc_client_started_total{grpc_method=\"Call\",grpc_service=\"svc\",grpc_type=\"unary\"} 1"));
  EXPECT_EQ(routes.Get("/metrics").find("grpc_client_started_total"), std::string::npos);
  EXPECT_FALSE(p->options.Close());
}

TEST(InstrumentOptionsPairTest, OwnListenAddressIsExposedForOneListener) {
  MetricsConfiguration cfg = PrometheusConfig();
  // The blanks around the address show that it comes back trimmed. The handler path below replaces
  // /metrics for the first registry, while the second stays at its fixed path.
  cfg.prometheus->listen_address = " 0.0.0.0:9464 ";
  cfg.prometheus->handler_path = "/m";
  Routes routes;
  auto p = NewInstrumentOptionsPair(cfg, routes.Registrar(), log::Nop(), log::Nop());
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->prometheus_listen_address, "0.0.0.0:9464");
  EXPECT_EQ(routes.handlers.count("/m"), 1u);
  EXPECT_EQ(routes.handlers.count("/metrics-extended"), 1u);
  EXPECT_FALSE(p->options.Close());
}

TEST(InstrumentOptionsPairTest, Failures) {
  struct Case {
    MetricsConfiguration cfg;
    std::string message;
  };
  MetricsConfiguration colliding = PrometheusConfig();
  // The leading blank checks that the collision is found on the trimmed path; the expected message
  // quotes the path without it.
  colliding.prometheus->handler_path = " /metrics-extended";
  MetricsConfiguration mx_only;
  mx_only.mx.emplace();
  // The cases are taken by non-const reference because the configuration is an in-out parameter of
  // the function under test.
  for (Case& c : std::vector<Case>{
           {MetricsConfiguration{}, "could not connect to metrics: no reporter configured"},
           {mx_only, "could not connect to metrics: metrics.prometheus is required to serve the extended metrics"},
           {colliding,
            "could not connect to metrics: prometheus handlerPath \"/metrics-extended\" is the path of the extended "
            "metrics; choose another"},
       }) {
    Routes routes;
    auto p = NewInstrumentOptionsPair(c.cfg, routes.Registrar(), log::Nop(), log::Nop());
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.message);
  }
  // A valid section with neither a registrar nor a listen address leaves nowhere to serve the
  // handler, so building the first root scope fails.
  MetricsConfiguration cfg = PrometheusConfig();
  auto p = NewInstrumentOptionsPair(cfg, nullptr, log::Nop(), log::Nop());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(),
            "could not connect to metrics: must specify a DefaultServeMux option when not specifying a listener");
}

TEST(PairOptionsTest, CloseRunsEveryCloserAndCombinesFailures) {
  std::vector<int> ran;
  Options o;
  // Two failing closers surround one that succeeds, so the order {1, 2, 3} shows that a failure
  // does not stop the loop, and the joined message holds just the two failures.
  o.closers->push_back([&] {
    ran.push_back(1);
    return errors::New("first failed");
  });
  o.closers->push_back([&] {
    ran.push_back(2);
    return Error();
  });
  o.closers->push_back([&] {
    ran.push_back(3);
    return errors::New("third failed");
  });
  Options copy = o.SubScope("x");  // copies share the closers
  Error err = copy.Close();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "first failed\nthird failed");

  // A single failure keeps its plain message, with nothing joined to it, even when another closer
  // succeeds after it.
  Options one;
  one.closers->push_back([] { return errors::New("only"); });
  one.closers->push_back([] { return Error(); });
  EXPECT_EQ(one.Close().Message(), "only");
  // The default list is allocated but empty, so closing runs nothing and gives no error.
  EXPECT_FALSE(Options().Close());
}

TEST(PairOptionsTest, SubScopeAndTaggedApplyToBothScopes) {
  auto reporter = std::make_shared<testing::CapturingReporter>();
  // Both roots share one reporter, so the "ext" prefix is what keeps the two counters apart: they
  // arrive as "a.n" and "ext.a.n".
  auto [d, dc] = scope::NewRootScope({.reporter = reporter}, scope::Duration::zero());
  auto [e, ec] = scope::NewRootScope({.prefix = "ext", .reporter = reporter}, scope::Duration::zero());
  Options o;
  o.default_options = o.default_options.SetMetricsScope(d);
  o.extended_options = o.extended_options.SetMetricsScope(e);
  Options tagged = o.SubScope("a").Tagged({{"k", "v"}});
  tagged.default_options.MetricsScope().Counter("n").Inc();
  tagged.extended_options.MetricsScope().Counter("n").Inc();
  o.default_options.MetricsScope().Counter("n").Inc(10);  // the original is unchanged
  // The roots' own closers are called directly because o.closers was never given them; the totals
  // are read once both have reported.
  EXPECT_FALSE(dc());
  EXPECT_FALSE(ec());
  EXPECT_EQ(reporter->CounterTotal("a.n", {{"k", "v"}}), 1);
  EXPECT_EQ(reporter->CounterTotal("ext.a.n", {{"k", "v"}}), 1);
  EXPECT_EQ(reporter->CounterTotal("n"), 10);
}

}  // namespace
}  // namespace quorv::instrument::pair

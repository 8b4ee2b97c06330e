/*
 * Posts to both write endpoints through a router, with a recording client behind them, and checks
 * the answers, the payloads, the timeout gauges and the log entries. Most tests use a Fixture,
 * which builds the handlers directly and mounts them on the real paths; its config provider stays
 * reachable, so a test can change the push timeout between requests. The last two tests do without
 * it: one gives the constructors incomplete options, the other runs the start-up functions against
 * a "noop" backend.
 */
#include "endpoints/push/write_handler.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/instrument/testing/capturing_logger.h"
#include "core/log/logger.h"
#include "delivery/testing/fakes.h"
#include "delivery/testing/scope.h"
#include "endpoints/push/testing/recording_metrics.h"

namespace quorv::endpoints::push {
namespace {

using instrument::testing::CapturingCore;
using testing::MakeRequest;
using testing::RecordingMetrics;

struct Fixture {
  std::shared_ptr<RecordingMetrics> client = std::make_shared<RecordingMetrics>();
  delivery::testing::TestScope scope;
  std::shared_ptr<CapturingCore> log_core = std::make_shared<CapturingCore>();
  http::Router router;

  // Kept as a member so that Failures can change the configuration after the handlers have been
  // built.
  std::shared_ptr<config::DynamicConfigProvider> provider;

  explicit Fixture(std::chrono::nanoseconds push_timeout = std::chrono::seconds(15)) {
    provider = delivery::testing::Provider(false, push_timeout);
    // The capturing core sits behind the sampled logger, the one remote write prefers, so the
    // tests see that handler's entries.
    const Options options{
        .metrics_client = client,
        .configuration_provider = provider,
        .instrument_options = scope.Options().SetSampledLogger(log::Logger(log_core)),
    };
    auto remote = NewRemoteWriteHandler(options);
    auto openmetrics = NewOpenmetricsHandler(options);
    EXPECT_TRUE(remote && openmetrics);
    // The router's callback takes a third argument, which the handlers do not need. Each closure
    // holds its own copy of its handler, because the local results end with the constructor.
    EXPECT_TRUE(router.POST("/remote/write", [h = *remote](auto& req, auto& resp, auto&) { h(req, resp); }));
    EXPECT_TRUE(router.POST("/openmetrics/write", [h = *openmetrics](auto& req, auto& resp, auto&) { h(req, resp); }));
  }

  http::Response Post(std::string_view path, std::string body, std::vector<std::pair<std::string, std::string>> h) {
    return testing::Serve(router, MakeRequest("POST", path, std::move(body), std::move(h)));
  }
  // The gauge is in seconds, and each endpoint has its own under its sub-scope.
  double Gauge(std::string_view sub_scope) const {
    return scope.scope.SubScope(sub_scope).Gauge("push_timeout").Value();
  }
};

TEST(RemoteWriteHandler, EncodingHeader) {
  struct Case {
    // No value means the header is not sent at all, which is a different request from one with an
    // empty header; both must give encoding 1.
    std::optional<std::string> header;
    int want_encoding;      // -1: refused with 400
    bool logs_parse_error;  // the Warn entry carries the parser's message
  };
  // A sign and leading zeros are accepted; a space, a fraction or a hex prefix is not. The numbers
  // 2, 7, 19 and -1 parse but are not in the enumeration, so their entry has no parser message.
  // The last row does not fit in 64 bits and therefore fails in the parser itself.
  const Case cases[] = {
      {std::nullopt, 1, false},
      {"", 1, false},
      {"12", 12, false},
      {"+12", 12, false},
      {"012", 12, false},
      {"0", 0, false},
      {"3", 3, false},
      {"18", 18, false},
      {"2", -1, false},
      {"7", -1, false},
      {"19", -1, false},
      {"-1", -1, false},
      {"abc", -1, true},
      {"1.0", -1, true},
      {" 12", -1, true},
      {"0x0c", -1, true},
      // 4294967308 has the low 32 bits of 12; out of the 32-bit range, so not in the table.
      {"4294967308", -1, false},
      {"99999999999999999999", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("<absent>"));
    Fixture f;
    std::vector<std::pair<std::string, std::string>> headers;
    // Spelled in lower case, unlike the constant the handler looks up, so the lookup must ignore
    // case.
    if (c.header) headers.emplace_back("x-quorvant-metrics-encoding", *c.header);
    http::Response resp = f.Post("/remote/write", "\x01\x02snappy", headers);
    const auto sent = f.client->Payloads();
    if (c.want_encoding >= 0) {
      EXPECT_EQ(resp.status(), 200);
      EXPECT_EQ(resp.body(), "");
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].encoding, c.want_encoding);
      // The bytes are not real snappy data, yet they arrive as sent: the handler does not decode
      // the body.
      EXPECT_EQ(sent[0].data, "\x01\x02snappy");
      EXPECT_FALSE(sent[0].metadata);
      continue;
    }
    EXPECT_EQ(resp.status(), 400);
    EXPECT_EQ(resp.headers().Get("Content-Type"), "application/json");
    // Reading the header's value is fine here, since every refused row has one.
    EXPECT_EQ(resp.body(), R"({"error":"invalid metrics encoding: )" + *c.header + R"("})");
    EXPECT_TRUE(sent.empty());
    const auto entries = f.log_core->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, log::Level::kWarn);
    EXPECT_EQ(entries[0].message, "invalid metric encoding");
    EXPECT_EQ(entries[0].Field("metricsEncoding"), *c.header);
    if (c.logs_parse_error) {
      EXPECT_NE(entries[0].Field("error").find("strconv.ParseInt"), std::string::npos);
    } else {
      // The single field is metricsEncoding, checked above; there was no parse failure to report.
      EXPECT_EQ(entries[0].fields.size(), 1u);
    }
    // The timeout is read and recorded before the header is looked at.
    EXPECT_EQ(f.Gauge("remote_write_handler"), 15.0);
  }
}

TEST(WriteHandlers, PassBodiesOnUnchanged) {
  Fixture f(std::chrono::milliseconds(2500));
  // Content-Encoding is not read: snappy, gzip or none, the body goes as it came; an empty body is a payload too.
  for (const std::string encoding : {"snappy", "gzip", ""}) {
    // The header names 13, but the endpoint must still send 3, which shows that it does not read
    // the header.
    std::vector<std::pair<std::string, std::string>> h = {{"X-Quorvant-Metrics-Encoding", "13"}};
    if (!encoding.empty()) h.emplace_back("Content-Encoding", encoding);
    EXPECT_EQ(f.Post("/openmetrics/write", "not gzip at all", h).status(), 200);
  }
  // Sent without an encoding header, so this last payload carries encoding 1.
  EXPECT_EQ(f.Post("/remote/write", "", {}).status(), 200);
  const auto sent = f.client->Payloads();
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].encoding, 3) << "the OpenMetrics write endpoint always sends encoding 3";
    EXPECT_EQ(sent[i].data, "not gzip at all");
    ASSERT_TRUE(sent[i].time_left);
    // The deadline is fixed before the client is called, so the time left lies above zero and at
    // most at the configured 2.5 seconds.
    EXPECT_LE(*sent[i].time_left, std::chrono::milliseconds(2500));
    EXPECT_GT(*sent[i].time_left, std::chrono::milliseconds(0));
  }
  EXPECT_EQ(sent[3].data, "");
  EXPECT_EQ(sent[3].encoding, 1);
  // The 2500 milliseconds come out as 2.5, so fractions of a second are kept.
  EXPECT_EQ(f.Gauge("openmetrics_handler"), 2.5);
  EXPECT_EQ(f.Gauge("remote_write_handler"), 2.5);
  // Remote write logs its success at Debug, OpenMetrics write logs nothing.
  const auto entries = f.log_core->Entries();
  // Four requests leave one entry, from the single remote write.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "remote write succeeded");
}

TEST(WriteHandlers, Failures) {
  Fixture f;
  // The gateway may hand out a timeout of zero or less; the file's value never is.
  config::DynamicConfiguration dyn = *f.provider->Current();
  dyn.metrics_push_timeout = std::chrono::seconds(-1);
  // The handlers ask the provider for the timeout on each request, so the change reaches handlers
  // that already exist.
  f.provider->UpdateDynamicConfig(dyn);
  f.client->fail = [] { return errors::New("request dropped, buffer over limit of 1024 bytes"); };
  for (std::string_view path : {"/remote/write", "/openmetrics/write"}) {
    http::Response resp = f.Post(path, "body", {});
    EXPECT_EQ(resp.status(), 500) << path;
    EXPECT_EQ(resp.body(), R"({"error":"request dropped, buffer over limit of 1024 bytes"})");
  }
  // A timeout of zero or less gives the client a deadline that has passed.
  for (const auto& sent : f.client->Payloads()) EXPECT_EQ(sent.time_left, std::chrono::nanoseconds(0));
  const auto entries = f.log_core->Entries();
  // Both endpoints failed, but only remote write has a logger that keeps anything.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kDebug);
  EXPECT_EQ(entries[0].message, "remote write failed");
  EXPECT_EQ(entries[0].Field("error"), "request dropped, buffer over limit of 1024 bytes");

  // A request built without a body object.
  for (std::string_view path : {"/remote/write", "/openmetrics/write"}) {
    http::Request req = MakeRequest("POST", path);
    // Cleared by hand, because an empty body string alone would still be passed on as a payload.
    req.has_body = false;
    http::Response resp = testing::Serve(f.router, std::move(req));
    EXPECT_EQ(resp.status(), 400);
    EXPECT_EQ(resp.body(), R"({"error":"empty request body"})");
  }
  // Still the two payloads of the failing calls above: a request without a body is refused before
  // the client is called.
  EXPECT_EQ(f.client->Payloads().size(), 2u);
}

TEST(WriteHandlers, OptionsValidation) {
  delivery::testing::TestScope scope;
  auto client = std::make_shared<RecordingMetrics>();
  auto provider = delivery::testing::Provider();
  struct Case {
    Options options;
    std::string want;
  };
  // The empty options of the first row lack everything, and the metrics client is the one
  // reported, so it is checked first. The other rows leave out one field each.
  const Case cases[] = {
      {{}, "metrics client not set"},
      {{.metrics_client = client, .instrument_options = scope.Options()}, "config provider not set"},
      {{.metrics_client = client, .configuration_provider = provider}, "instrument options not set"},
  };
  for (const Case& c : cases) {
    // Both constructors share one validation and must give the same message.
    for (auto make : {NewRemoteWriteHandler, NewOpenmetricsHandler}) {
      auto h = make(c.options);
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Message(), c.want);
    }
  }
}

TEST(RegisterWriteHandlers, RoutesOnTheRouterWithClientsOfTheBackend) {
  config::Configuration cfg;
  cfg.backend.type = "noop";
  env::Env env;
  delivery::testing::TestScope scope;
  // The same scope serves as both the default and the extended options, since this test looks at
  // neither metrics nor logs.
  instrument::pair::Options iopts{.default_options = scope.Options(), .extended_options = scope.Options()};
  auto backend = delivery::components::MetricsBackend::New(cfg.backend, env, iopts);
  ASSERT_TRUE(backend) << backend.error().Message();
  http::Router router;
  auto provider = delivery::testing::Provider();
  // Both endpoints register on one router from one backend, each with a client of its own, and the
  // backend is closed only after the last request.
  ASSERT_TRUE(RegisterRemoteWriteHandler(**backend, cfg, iopts, provider, router));
  ASSERT_TRUE(RegisterOpenMetricsHandler(**backend, cfg, iopts, provider, router));
  EXPECT_EQ(testing::Serve(router, MakeRequest("POST", "/remote/write", "x")).status(), 200);
  EXPECT_EQ(testing::Serve(router, MakeRequest("POST", "/openmetrics/write", "x")).status(), 200);
  // Other methods are the router's to answer.
  EXPECT_EQ(testing::Serve(router, MakeRequest("GET", "/remote/write")).status(), 405);
  (*backend)->Close();
}

}  // namespace
}  // namespace quorv::endpoints::push

/*
 * Drives the handler with encoded uploads and checks its answers, its counters and the series that
 * leave the appender. Fixture wires a BufferedAppender to a FakeMetrics client; Post calls the
 * handler directly, and Series polls the client's payloads, since series are sent later, in
 * batches. Upload builds bodies from plain Point values. The registration test goes through a
 * router instead, with a noop backend.
 */
#include "endpoints/signalfx/handler.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/testutil/eventually.h"
#include "delivery/testing/fakes.h"
#include "delivery/testing/scope.h"
#include "endpoints/datadog/testing/body.h"
#include "endpoints/signalfx/datapoint.h"

namespace quorv::endpoints::signalfx {
namespace {

using testutil::Eventually;

struct Fixture {
  delivery::testing::TestScope ts;
  std::shared_ptr<delivery::testing::FakeMetrics> client = std::make_shared<delivery::testing::FakeMetrics>();
  std::shared_ptr<delivery::ThreadPoolExecutor> executor =
      std::make_shared<delivery::ThreadPoolExecutor>(delivery::ThreadPoolExecutor::Options{2});
  std::shared_ptr<delivery::appender::BufferedAppender> appender;
  http::Handler handler;

  Fixture() {
    delivery::appender::Options o;
    o.instrument_opts = ts.Options();
    o.metrics_client = client;
    o.config_provider = delivery::testing::Provider();
    // Snappy here matches DecodeSnappyRequests in Series; the two must change together.
    o.encoder = *delivery::metricencoding::SimpleEncoder(delivery::metricencoding::kCompressionSnappy);
    o.pool = proto::NewPool();
    o.executor = executor;
    // Short, so a few series are sent soon instead of waiting for a batch to fill.
    o.batch_timeout = std::chrono::milliseconds(20);
    appender = *delivery::appender::BufferedAppender::New(o);
    appender->Start();
    auto h = NewSignalFXHandler({appender, delivery::testing::Provider(), ts.Options()});
    EXPECT_TRUE(h);
    handler = *h;
  }
  // Stops the appender in the destructor's body, before the members go, so client, executor and
  // scope are still alive while it sends what it holds.
  ~Fixture() { appender->Stop(); }

  http::Response Post(std::string body, std::string_view encoding = "") {
    http::Request req;
    req.method = "POST";
    req.body = std::move(body);
    if (!encoding.empty()) req.headers.Set("Content-Encoding", encoding);
    http::Response resp;
    handler(req, resp);
    return resp;
  }
  // Every series sent so far, as name=value label text in order, with its sample.
  std::vector<quorvprometheus::TimeSeries> Series(size_t want) {
    std::vector<quorvprometheus::TimeSeries> out;
    EXPECT_TRUE(Eventually([&] {
      // Each poll decodes all payloads from the start, so leftovers from the last try would count
      // series twice.
      out.clear();
      for (const auto& r : delivery::testing::DecodeSnappyRequests(client->SentPayloads())) {
        for (const auto& ts : r.timeseries()) out.push_back(ts);
      }
      // Waits for at least the wanted number; callers then assert the exact count, which exposes
      // series that should have been dropped.
      return out.size() >= want;
    }));
    return out;
  }
};

// Keeps the labels in the order sent, so comparing the text checks the handler's sorting too.
std::string Labels(const quorvprometheus::TimeSeries& ts) {
  std::string out;
  for (const auto& l : ts.labels()) out += l.name() + "=" + l.value() + " ";
  return out;
}

// The defaults matter: dbl at 0 makes the handler use i, and ts at 0 makes it use the request's
// time.
struct Point {
  std::string metric;
  int32_t type = GAUGE;
  double dbl = 0;
  int64_t i = 0;
  int64_t ts = 0;
  std::vector<std::pair<std::string, std::string>> dims;
};

std::string Upload(const std::vector<Point>& points) {
  DataPointUploadMessage m;
  for (const auto& p : points) {
    DataPoint& dp = m.datapoints.Append();
    if (!p.metric.empty())
      dp.metric.Assign(std::span(reinterpret_cast<const uint8_t*>(p.metric.data()), p.metric.size()));
    dp.metric_type = p.type;
    dp.value.double_value = p.dbl;
    dp.value.int_value = p.i;
    dp.timestamp = p.ts;
    for (const auto& [k, v] : p.dims) {
      Dimension& d = dp.dimensions.Append();
      d.key.Assign(std::span(reinterpret_cast<const uint8_t*>(k.data()), k.size()));
      d.value.Assign(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
    }
  }
  auto bytes = m.Marshal();
  return std::string(bytes.begin(), bytes.end());
}

TEST(SignalFXHandlerTest, ConvertsDatapointsIntoSeries) {
  Fixture f;
  // Eight points go in and four come out: ENUM is unsupported, 123 and the empty name do not
  // survive sanitising, and the key 1-2 drops its datapoint.
  auto resp = f.Post(Upload({
      {"1cpu.load:avg", GAUGE, 0, 42, 1000, {{"host-name", "a"}, {"zone", ""}}},
      {"requests", COUNTER, 2.5, 42, 2000, {}},
      {"bytes", CUMULATIVE_COUNTER, 0, 0, 3000, {{"b", "1"}, {"a", "2"}}},
      {"states", ENUM, 1, 0, 4000, {}},
      {"123", GAUGE, 1, 0, 5000, {}},
      {"", GAUGE, 1, 0, 6000, {}},
      {"bad.dim", GAUGE, 1, 0, 7000, {{"1-2", "x"}}},
      {"dup", GAUGE, 1, 0, 8000, {{"host-name", "first"}, {"host.name", "second"}}},
  }));
  EXPECT_EQ(resp.status(), 200);
  EXPECT_EQ(resp.body(), "\"OK\"");
  EXPECT_EQ(resp.headers().Get("Content-Length"), "4");
  EXPECT_EQ(resp.headers().Get("Content-Type"), "application/json");

  auto series = f.Series(4);
  ASSERT_EQ(series.size(), 4u);
  // Keyed by timestamp, as the sending order is not part of the test; each point above has its
  // own. The pointers refer into series, which must stay unchanged.
  std::map<int64_t, const quorvprometheus::TimeSeries*> by_ts;
  for (const auto& s : series) by_ts[s.samples(0).timestamp()] = &s;
  struct Want {
    int64_t ts;
    std::string labels;
    double value;
    quorvprometheus::MetricType type;
    quorvprometheus::MXType mx;
  };
  // In the first point 1cpu.load:avg loses its digit and gets underscores, host-name becomes
  // host_name, the empty zone is kept, and 42 comes from the int field as the double is 0. In the
  // second, 2.5 wins over 42.
  for (const Want& w : std::vector<Want>{
           {1000, "__mx_source__=signalfx __name__=cpu_load_avg host_name=a zone= ", 42, quorvprometheus::GAUGE,
            quorvprometheus::MX_GAUGE},
           {2000, "__mx_source__=signalfx __name__=requests ", 2.5, quorvprometheus::COUNTER,
            quorvprometheus::MX_COUNTER},
           {3000, "__mx_source__=signalfx __name__=bytes a=2 b=1 ", 0, quorvprometheus::COUNTER,
            quorvprometheus::MX_GAUGE},
           // Dimensions that sanitise to one name give one label: the later one.
           {8000, "__mx_source__=signalfx __name__=dup host_name=second ", 1, quorvprometheus::GAUGE,
            quorvprometheus::MX_GAUGE},
       }) {
    ASSERT_TRUE(by_ts.count(w.ts)) << w.ts;
    const auto& s = *by_ts[w.ts];
    EXPECT_EQ(Labels(s), w.labels);
    EXPECT_EQ(s.samples(0).value(), w.value);
    EXPECT_EQ(s.type(), w.type);
    EXPECT_EQ(s.mx_type(), w.mx);
    EXPECT_EQ(s.source(), quorvprometheus::OPEN_METRICS);
  }
}

TEST(SignalFXHandlerTest, DatapointsWithoutTimestampShareTheRequestTime) {
  Fixture f;
  int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  f.Post(Upload({{"a", GAUGE, 1, 0, 0, {}}, {"b", GAUGE, 1, 0, 0, {}}}));
  auto series = f.Series(2);
  ASSERT_EQ(series.size(), 2u);
  // Equality is allowed, as both clock readings may fall in the same millisecond.
  EXPECT_GE(series[0].samples(0).timestamp(), before);
  EXPECT_EQ(series[0].samples(0).timestamp(), series[1].samples(0).timestamp());
}

TEST(SignalFXHandlerTest, BadRequests) {
  Fixture f;
  struct Case {
    std::string body;
    std::string encoding;
    int status;
    std::string error;
  };
  // Used with two headers: GZIP, which the handler does not recognise, and gzip, which it does.
  const std::string gz = endpoints::testing::Deflate(Upload({{"a", GAUGE, 1, 0, 1, {}}}), true);
  const std::vector<Case> cases = {
      {"", "", 400, "empty request body"},
      {endpoints::testing::Deflate("", true), "gzip", 400, "empty request body"},
      {"not gzip", "gzip", 400, ""},
      {std::string("\x0A\x05", 2), "", 400, "error unmarshalling request body"},
      {gz, "GZIP", 400, "error unmarshalling request body"},
      {endpoints::testing::Deflate(std::string(kMaxDecodedBodyBytes + 1, '\0'), true), "gzip", 413, ""},
  };
  for (const auto& c : cases) {
    auto r = f.Post(c.body, c.encoding);
    EXPECT_EQ(r.status(), c.status) << c.error;
    // An empty error text means that only the status is checked, not the wording.
    if (!c.error.empty()) {
      EXPECT_EQ(r.body(), "{\"error\":\"" + c.error + "\"}");
    }
  }
  auto invalid = [&](std::string reason) {
    return f.ts.scope.SubScope("signalfx_handler")
        .Tagged({{"reason", reason}})
        .Counter("invalid_request_total")
        .Value();
  };
  // Two each for empty bodies (plain, and gzip of nothing) and failed decodes (cut-off bytes, and
  // gzip under the header GZIP); one for the body that is not gzip.
  EXPECT_EQ(invalid("empty_request_body"), 2);
  EXPECT_EQ(invalid("error_reading_body"), 1);
  EXPECT_EQ(invalid("unmarshalling_body_error"), 2);
  // A gzip body with the exact header is decoded; an upload without datapoints is fine.
  EXPECT_EQ(f.Post(gz, "gzip").status(), 200);
  // With no datapoints Marshal writes nothing, so this ends at the empty body check, unlike the
  // next upload, which has bytes but no datapoints.
  EXPECT_EQ(f.Post(Upload({})).status(), 400) << "no bytes at all";
  EXPECT_EQ(f.Post(std::string("\x12\x00", 2)).status(), 200) << "an unknown field and no datapoints";
}

TEST(SignalFXHandlerTest, OptionsAreRequired) {
  delivery::testing::TestScope ts;
  // All options are missing; the appender is the first one checked.
  EXPECT_EQ(NewSignalFXHandler({}).error().Message(), "metrics appender not set");
}

}  // namespace
}  // namespace quorv::endpoints::signalfx

namespace quorv::endpoints::signalfx {
namespace {

TEST(RegisterSignalFXHandlerTest, BackendTypes) {
  instrument::pair::Options io;
  io.default_options = instrument::NewOptions().SetLogger(log::Nop());
  io.extended_options = io.default_options;
  config::Configuration cfg;
  cfg.backend.type = "noop";
  auto backend = delivery::components::MetricsBackend::New(cfg.backend, env::Env{}, io);
  ASSERT_TRUE(backend) << backend.error().Message();
  auto encoder = *delivery::metricencoding::SimpleEncoder(delivery::metricencoding::kCompressionSnappy);

  // noop: uploads are taken and their series discarded.
  http::Router router;
  auto c = RegisterSignalFXHandler(**backend, cfg, io.default_options, delivery::testing::Provider(), router, encoder);
  ASSERT_TRUE(c) << c.error().Message();
  http::Request req;
  req.method = "POST";
  ASSERT_TRUE(req.SetTarget("/signalfx/v2/datapoint"));
  // Field 1 of length 5 holds field 2 of length 3, the text cpu. The literal is split because \x03
  // followed by c would be read as one longer hex escape; the length 7 is 4 bytes plus 3.
  req.body = std::string(
      "\x0A\x05\x12\x03"
      "cpu",
      7);
  http::Response resp;
  router.ServeHTTP(req, resp);
  EXPECT_EQ(resp.status(), 200);
  EXPECT_FALSE((*c)->Stop());

  cfg.backend.type = "elsewhere";
  http::Router other;
  // The backend built for noop is reused, since the type is read from cfg.
  auto bad = RegisterSignalFXHandler(**backend, cfg, io.default_options, delivery::testing::Provider(), other, encoder);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported backend type: elsewhere");
  (*backend)->Close();
}

}  // namespace
}  // namespace quorv::endpoints::signalfx

/*
 * Drives the two import endpoints through a router and checks both the HTTP answer and the
 * payloads that reach a recording client. Fixture wires client, options, handlers and routes
 * together, and its Send runs one request and returns the response; the payloads are then read
 * back from the client. The client keeps collecting for the life of a Fixture, so tests that
 * expect exactly one payload build a new Fixture for each case, as sharing one would add the
 * payloads up.
 */
#include "endpoints/push/import_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "base/bytes/testing/deflate.h"
#include "delivery/testing/fakes.h"
#include "delivery/testing/scope.h"
#include "endpoints/push/testing/recording_metrics.h"

namespace quorv::endpoints::push {
namespace {

using Labels = std::map<std::string, std::string>;
using testing::Gunzip;
using testing::MakeRequest;
using testing::RecordingMetrics;

// Both handlers share one client and one router, so the request path alone picks the handler under
// test. The provider's 4 seconds are the push timeout that the last test finds in the gauge.
struct Fixture {
  std::shared_ptr<RecordingMetrics> client = std::make_shared<RecordingMetrics>();
  delivery::testing::TestScope scope;
  http::Router router;

  explicit Fixture(size_t max_decoded = 0) {
    const Options options{
        .metrics_client = client,
        .configuration_provider = delivery::testing::Provider(false, std::chrono::seconds(4)),
        .instrument_options = scope.Options(),
        .max_decoded_body_bytes = max_decoded,
    };
    // The handlers are locals of the constructor, while the routes are used until the Fixture
    // ends, so registration has to keep what it needs of them.
    auto om = NewImportOpenMetricsHandler(options);
    auto prom = NewImportPrometheusHandler(options);
    EXPECT_TRUE(om && prom);
    EXPECT_TRUE(RegisterImportRoutes("/import/openmetrics", *om, router));
    EXPECT_TRUE(RegisterImportRoutes("/import/prometheus", *prom, router));
  }
  http::Response Send(std::string_view method, std::string_view target, std::string body = "up 1\n",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testing::Serve(router, MakeRequest(method, target, std::move(body), std::move(headers)));
  }
};

// Labels come from extra_label parameters and from name/value pairs in the path, and a path pair
// wins over the query: job is api, not batch.
TEST(ImportHandlers, CommonLabelsFromQueryAndPath) {
  struct Case {
    std::string target;
    Labels want;
  };
  // An unpaired last name such as instance is dropped, while an empty value is kept, as for a in
  // a//b/c. Among query labels the last of a repeated name wins, an empty name is allowed, and %3D
  // is decoded before the split, so k%3Dv%20w becomes k with the value "v w".
  const Case cases[] = {
      {"/import/prometheus/metrics/job/api/instance/host1?extra_label=env=prod&extra_label=job=batch",
       {{"env", "prod"}, {"job", "api"}, {"instance", "host1"}}},
      {"/import/prometheus/metrics/job/api/instance", {{"job", "api"}}},
      {"/import/prometheus/metrics/", {}},
      {"/import/prometheus/metrics//", {}},
      {"/import/prometheus/metrics/a//b/c", {{"a", ""}, {"b", "c"}}},
      {"/import/prometheus?extra_label=a=b=c&extra_label==x&extra_label=a=d", {{"a", "d"}, {"", "x"}}},
      {"/api/v1/import/openmetrics/metrics/job/x?extra_label=k%3Dv%20w", {{"job", "x"}, {"k", "v w"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Fixture f;
    EXPECT_EQ(f.Send("POST", c.target).status(), 200);
    const auto sent = f.client->Payloads();
    // Stops the case here, as sent[0] is read below.
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].metadata);
    EXPECT_EQ(sent[0].metadata->common_labels, c.want);
    EXPECT_EQ(sent[0].metadata->default_unix_timestamp_millis, 0u);
  }
}

// The timestamp parameter counts milliseconds; the payload holds seconds plus a nanosecond part
// that is not negative. So -1 ms becomes second -1 plus 999000000 ns, rounded down and not toward
// zero.
TEST(ImportHandlers, DefaultTimestamp) {
  struct Case {
    std::string query;
    std::optional<wire::Timestamp> want;
  };
  // An empty value counts as none given, while 0 is a real timestamp and differs from nullopt.
  // When the parameter is repeated the first one counts, so the junk after it does no harm.
  const Case cases[] = {
      {"", std::nullopt},
      {"?timestamp=", std::nullopt},
      {"?timestamp=1700000000123", wire::Timestamp{.seconds = 1700000000, .nanos = 123000000}},
      {"?timestamp=-1", wire::Timestamp{.seconds = -1, .nanos = 999000000}},
      {"?timestamp=-1000", wire::Timestamp{.seconds = -1, .nanos = 0}},
      {"?timestamp=0&timestamp=junk", wire::Timestamp{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Fixture f;
    EXPECT_EQ(f.Send("PUT", "/import/openmetrics" + c.query).status(), 200);
    const auto sent = f.client->Payloads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].metadata->unset_timestamp_default, c.want);
  }
}

// A bad parameter is answered with 400 before anything reaches the client; a failure of the client
// itself is answered with 500.
TEST(ImportHandlers, BadRequestsInTheirOrder) {
  struct Case {
    std::string target;
    std::string want;
  };
  // 9223372036854775808 is one above the largest int64, so its digits are fine but the value is
  // out of range, while 1.5 fails on its dot.
  const Case cases[] = {
      {"/import/prometheus?extra_label=novalue",
       "extra_label query param must be of format name=value: input='novalue'"},
      {"/import/prometheus?timestamp=1.5",
       R"(timestamp param parse error: input='1.5': strconv.ParseInt: parsing \"1.5\": invalid syntax)"},
      {"/import/prometheus?timestamp=9223372036854775808",
       R"(timestamp param parse error: input='9223372036854775808': strconv.ParseInt: parsing \"9223372036854775808\": value out of range)"},
      // Both bad: the labels are looked at first.
      {"/import/prometheus?timestamp=x&extra_label=novalue",
       "extra_label query param must be of format name=value: input='novalue'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Fixture f;
    http::Response resp = f.Send("POST", c.target);
    EXPECT_EQ(resp.status(), 400);
    // want goes into the JSON as it stands, which is why the quotes inside the raw strings above
    // carry backslashes.
    EXPECT_EQ(resp.body(), R"({"error":")" + c.want + R"("})");
    EXPECT_TRUE(f.client->Payloads().empty());
  }
  Fixture f;
  http::Request req = MakeRequest("POST", "/import/prometheus");
  // An absent body is an error, unlike a body of zero bytes, which the "empty" case of the next
  // test sends with success.
  req.has_body = false;
  EXPECT_EQ(testing::Serve(f.router, std::move(req)).body(), R"({"error":"empty request body"})");
  f.client->fail = [] { return errors::New("request dropped, buffer over limit of 10 bytes"); };
  http::Response resp = f.Send("POST", "/import/prometheus");
  EXPECT_EQ(resp.status(), 500);
  EXPECT_EQ(resp.body(), R"({"error":"request dropped, buffer over limit of 10 bytes"})");
}

// Only the exact value gzip, blanks around it ignored, lets the body through byte for byte, and
// then even data that is no gzip at all. The other cases must arrive as one layer of gzip made by
// the handler.
TEST(ImportHandlers, BodiesTravelAsOneGzipStream) {
  const std::string text = "# TYPE up gauge\nup{a=\"b\"} 1\n";
  const std::string gzipped = bytes::testing::Gzip(text);
  struct Case {
    std::string name, encoding, body;
    bool passed_through;  // byte for byte
  };
  const Case cases[] = {
      {"plain", "", text, false},
      {"identity", "identity", text, false},
      {"gzip", "gzip", gzipped, true},
      {"gzip with blanks", "  gzip ", gzipped, true},
      {"gzip, not valid", "gzip", "not gzip", true},
      // Other spellings of gzip, and deflate, are inflated and compressed once: one gunzip gives the text.
      {"GZIP", "GZIP", gzipped, false},
      {"x-gzip", "x-gzip", gzipped, false},
      {"deflate", "deflate", bytes::testing::Deflate(text, 15), false},
      {"Deflate", "Deflate", bytes::testing::Deflate(text, 15), false},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<std::pair<std::string, std::string>> h;
    // An empty encoding here means no header at all.
    if (!c.encoding.empty()) h.emplace_back("Content-Encoding", c.encoding);
    EXPECT_EQ(f.Send("POST", "/import/prometheus", c.body, h).status(), 200);
    const auto sent = f.client->Payloads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].encoding, 5);
    if (c.passed_through) {
      EXPECT_EQ(sent[0].data, c.body);
      // Passed-through data may be no gzip, so it is compared as bytes and not expanded.
      continue;
    }
    auto plain = Gunzip(sent[0].data);
    ASSERT_TRUE(plain) << "not a gzip stream";
    // An empty body still has to arrive as a gzip stream, one that expands to nothing.
    EXPECT_EQ(*plain, c.name == "empty" ? "" : text);
  }
}

TEST(ImportHandlers, BrokenAndOversizedCompressedBodies) {
  Fixture f(1000);
  std::string truncated = bytes::testing::Gzip("up 1\n");
  // The last 4 bytes of a gzip stream hold the uncompressed length, so the compressed data is
  // whole and only a reader that goes on through the trailer notices the cut.
  truncated.resize(truncated.size() - 4);
  const std::string bomb = bytes::testing::Gzip(std::string(100000, 'a'));
  // The compressed size stays below the limit, so a 413 can only come from the expanded size.
  ASSERT_LT(bomb.size(), 1000u);
  struct Case {
    std::string encoding, body;
    int status;
    std::string message_start;
  };
  // Data that cannot be read gives 500, data that grows too large gives 413. The limit also holds
  // for an uncompressed body, where 1001 bytes are one too many.
  const Case cases[] = {
      {"GZIP", truncated, 500, "error reading gzip request body: "},
      {"deflate", "\x78\x9c garbage", 500, "error reading deflate request body: "},
      {"GZIP", bomb, 413, "decompressed body exceeds the limit of 1000 bytes"},
      {"deflate", bytes::testing::Deflate(std::string(100000, 'a'), 15), 413,
       "decompressed body exceeds the limit of 1000 bytes"},
      {"", std::string(1001, 'a'), 413, "decompressed body exceeds the limit of 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding + " " + std::to_string(c.status));
    http::Response resp = f.Send("POST", "/import/openmetrics", c.body, {{"Content-Encoding", c.encoding}});
    EXPECT_EQ(resp.status(), c.status);
    // The read errors go on with a cause after the colon, so only the start is compared.
    EXPECT_TRUE(resp.body().starts_with(R"({"error":")" + c.message_start)) << resp.body();
  }
  EXPECT_TRUE(f.client->Payloads().empty());
  // A gzip body passed through is not inflated, so its expanded size is the backend's concern.
  EXPECT_EQ(f.Send("POST", "/import/openmetrics", bomb, {{"Content-Encoding", "gzip"}}).status(), 200);
}

// Two methods and two prefixes make the 4 payloads, whose metadata must be equal.
TEST(ImportHandlers, RoutesMethodsAndPrefixesGiveTheSamePayload) {
  Fixture f;
  for (std::string_view method : {"POST", "PUT"}) {
    for (std::string_view prefix : {"", "/api/v1"}) {
      const std::string target = std::string(prefix) + "/import/openmetrics/metrics/job/j?timestamp=5";
      EXPECT_EQ(f.Send(method, target).status(), 200) << method << " " << target;
    }
  }
  const auto sent = f.client->Payloads();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& s : sent) {
    // OpenMetrics payloads carry 6, where the Prometheus import in the body test carries 5.
    EXPECT_EQ(s.encoding, 6);
    EXPECT_EQ(s.metadata, sent[0].metadata);
    EXPECT_EQ(Gunzip(s.data), "up 1\n");
    ASSERT_TRUE(s.time_left);
    // Only an upper bound can be checked, as part of the 4 seconds may have passed when the client
    // notes it.
    EXPECT_LE(*s.time_left, std::chrono::seconds(4));
  }
  EXPECT_EQ(f.scope.scope.SubScope("openmetrics_import_handler").Gauge("push_timeout").Value(), 4.0);
  // The path is known but takes no GET, hence 405 and not 404.
  EXPECT_EQ(f.Send("GET", "/import/openmetrics").status(), 405);
}

}  // namespace
}  // namespace quorv::endpoints::push

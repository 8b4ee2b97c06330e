/*
 * Feeds request bodies straight to WavefrontHandler::ServeHTTP and checks the status, the JSON
 * answer, the reason counters and what reaches a fake metrics client. HandlerHarness builds a
 * handler with a fixed clock and an inline executor and does not start its processor, so nothing
 * is pushed on a timer. Tests push by calling SeriesSent or Close, then look at the payloads the
 * client recorded.
 */
#include "lines/wavefront_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes/testing/deflate.h"
#include "delivery/testing/fakes.h"
#include "prompb/remote.pb.h"

namespace quorv::lines {
namespace {

struct HandlerHarness {
  explicit HandlerHarness(size_t max_body = handlers::kDefaultMaxDecodedBodyBytes) {
    auto [root, closer] = instrument::scope::NewRootScope({}, std::chrono::hours(1));
    scope = root;
    close_scope = closer;
    WavefrontHandler::Options o;
    o.client = client;
    o.encoder = delivery::metricencoding::NewNoopEncoder();
    o.instrument = instrument::Options().SetLogger(log::Nop()).SetMetricsScope(scope);
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1704067200000)); };
    o.send_executor = &executor;
    o.max_body_bytes = max_body;
    handler = *WavefrontHandler::New(std::move(o));
  }
  ~HandlerHarness() {
    // Close goes first, as its final push may still count into the scope. In a test that has
    // closed the handler itself, this call returns at the flag.
    handler->Close();
    (void)close_scope();
  }

  http::Response Post(std::string body, std::string_view encoding = "") {
    http::Request req;
    req.method = "POST";
    req.path = std::string(kWavefrontReportPath);
    req.body = std::move(body);
    if (!encoding.empty()) req.headers.Set("Content-Encoding", encoding);
    http::Response resp;
    handler->ServeHTTP(req, resp);
    return resp;
  }
  int64_t Invalid(const std::string& reason) const {
    // The tags and sub-scope repeat those New uses; with a different one this would read another
    // counter and find 0.
    return scope.Tagged({{"component", "wavefront"}})
        .SubScope("wavefront_handler")
        .Tagged({{"reason", reason}})
        .Counter("invalid_request_total")
        .Value();
  }
  int SeriesSent() {
    // Payloads add up over the harness's life, so a second call counts earlier series again.
    handler->processor().PushPass();
    int n = 0;
    for (const auto& s : client->SentPayloads()) {
      quorvprometheus::WriteRequest req;
      // The no-op encoder leaves the protobuf bytes as they are, so they parse without
      // decompression.
      EXPECT_TRUE(req.ParseFromString(s.data));
      n += req.timeseries_size();
    }
    return n;
  }

  instrument::scope::Scope scope;
  instrument::scope::Closer close_scope;
  std::shared_ptr<delivery::testing::FakeMetrics> client = std::make_shared<delivery::testing::FakeMetrics>();
  delivery::InlineExecutor executor;
  // Declared last so that it is destroyed first: its processor was given a raw pointer to
  // executor.
  std::shared_ptr<WavefrontHandler> handler;
};

TEST(WavefrontHandlerTest, Answers) {
  struct Case {
    std::string name;
    std::string body;
    std::string encoding;
    int status;
    std::string answer;
    int series;
  };
  // The handler judges the body, not its lines: bare line ends and malformed lines give 200 with
  // no series, while an empty or undecodable body gives 400.
  const std::vector<Case> cases = {
      {"lines", "a.b 1 source=x\nc 2 1704067100 source=y\n", "", 200, "", 2},
      {"gzip", bytes::testing::Gzip("a.b 1 source=x\n"), "gzip", 200, "", 1},
      {"only line ends", "\n\r\n\n", "", 200, "", 0},
      {"every line malformed", "no value here\n", "", 200, "", 0},
      {"empty", "", "", 400, R"({"error":"empty request body"})", 0},
      {"corrupt gzip", "\x1f\x8b\x08 not really", "gzip", 400, R"({"error":"error reading request body"})", 0},
  };
  for (const Case& c : cases) {
    HandlerHarness h;
    http::Response resp = h.Post(c.body, c.encoding);
    EXPECT_EQ(resp.status(), c.status) << c.name;
    EXPECT_EQ(resp.body(), c.answer) << c.name;
    EXPECT_EQ(h.SeriesSent(), c.series) << c.name;
  }
  HandlerHarness h;
  h.Post("");
  h.Post("\x1f\x8b\x08 not really", "gzip");
  // A line that does not parse adds to none of the three reason counters.
  h.Post("x");
  EXPECT_EQ(h.Invalid("empty_request_body"), 1);
  EXPECT_EQ(h.Invalid("error_reading_body"), 1);
  EXPECT_EQ(h.Invalid("error_processing_payload"), 0);
}

TEST(WavefrontHandlerTest, BodiesPastTheBoundAreRefused) {
  HandlerHarness h(1024);
  const std::string big(4096, '\n');
  for (auto [body, encoding] :
       std::vector<std::pair<std::string, std::string>>{{big, ""}, {bytes::testing::Gzip(big), "gzip"}}) {
    http::Response resp = h.Post(body, encoding);
    EXPECT_EQ(resp.status(), 413) << encoding;
    EXPECT_EQ(resp.body(), R"({"error":"request body too large"})");
  }
}

TEST(WavefrontHandlerTest, RequestsAfterCloseAreRefused) {
  HandlerHarness h;
  ASSERT_EQ(h.Post("a 1 source=x\n").status(), 200);
  h.handler->Close();
  // Close pushed what the processor held; a later body is not taken in silence.
  EXPECT_EQ(h.client->SentPayloads().size(), 1u);
  EXPECT_EQ(h.Post("b 1 source=x\n").status(), 503);
}

}  // namespace
}  // namespace quorv::lines

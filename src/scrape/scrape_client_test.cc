#include "scrape/scrape_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "scrape/errors.h"
#include "scrape/scrape_metrics.h"
#include "scrape/testing/executor.h"
#include "scrape/testing/exposition_server.h"

namespace quorv::scrape {
namespace {

using namespace std::chrono_literals;
using testing::ExpositionServer;
using testing::ServedRequest;
using testing::ServedResponse;

struct Fixture {
  std::shared_ptr<FetchRuntime> runtime = std::make_shared<FetchRuntime>();
  testing::TestExecutor exec;
  Transfer transfer;
  ReadAhead ra;
  std::string body;

  std::shared_ptr<ScrapeClient> Client(HTTPClientConfig cfg = {}) {
    auto c = ScrapeClient::New(cfg, "job", {.user_agent = "quorvcollector/test-rev"}, runtime);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return *c;
  }

  Error Get(const ScrapeClient& client, const std::string& url, std::chrono::nanoseconds timeout = 2s, bool gzip = true,
            Context ctx = Context()) {
    FetchRequest req{.url = url,
                     .accept = "text/plain;version=0.0.4",
                     .enable_compression = gzip,
                     .scrape_timeout = timeout,
                     .deadline = std::chrono::steady_clock::now() + timeout};
    return exec.Run(GetAll(client, req, ctx));
  }

  // The whole exchange: the head, then every byte of the body as it streams, then its end.
  boost::asio::awaitable<Error> GetAll(const ScrapeClient& client, FetchRequest req, Context ctx) {
    body.clear();
    Error err = co_await client.Get(transfer, ra, req, ctx);
    while (!err) {
      const uint64_t seen = ra.events();
      bool ended = false;
      std::string_view piece = ra.Take(&ended);
      body.append(piece);
      if (!piece.empty()) continue;
      if (ended) {
        err = ScrapeClient::BodyError(transfer, ra);
        break;
      }
      co_await ra.Changed(seen);
    }
    co_await client.End(transfer, ra, ctx);
    co_return err;
  }
};

TEST(ScrapeClientTest, SendsScrapeHeadersAndReplacesUserAgent) {
  ExpositionServer server([](const ServedRequest&) { return ServedResponse{.body = "up 1\n"}; });
  Fixture f;
  auto client = f.Client({.http_headers = {{"X-Extra", {.values = {"a"}}}}});
  struct Case {
    std::chrono::nanoseconds timeout;
    bool gzip;
    std::string header;
  };
  for (const Case& c : {Case{10s, true, "10"}, Case{1500ms, false, "1.5"}, Case{250ms, true, "0.25"}}) {
    ASSERT_FALSE(f.Get(*client, "http://" + server.address() + "/metrics?a=b", c.timeout, c.gzip));
    auto req = server.requests().back();
    EXPECT_EQ(req.target, "/metrics?a=b");
    EXPECT_EQ(req.headers["x-prometheus-scrape-timeout-seconds"], c.header);
    EXPECT_EQ(req.headers["accept-encoding"], c.gzip ? "gzip" : "identity");
    EXPECT_EQ(req.headers["accept"], "text/plain;version=0.0.4");
    EXPECT_EQ(req.headers["user-agent"], "quorvcollector/test-rev");
    EXPECT_EQ(req.headers["x-extra"], "a");
    EXPECT_EQ(f.body, "up 1\n");
    EXPECT_EQ(f.transfer.status, 200);
    EXPECT_EQ(f.transfer.content_type, "text/plain; version=0.0.4");
  }
}

TEST(ScrapeClientTest, StatusOtherThan200IsAStatusError) {
  ExpositionServer server(
      [](const ServedRequest&) { return ServedResponse{.status = 404, .body = std::string(4 << 20, 'x')}; });
  Fixture f;
  Error err = f.Get(*f.Client(), "http://" + server.address() + "/metrics");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "server returned HTTP status 404");
  EXPECT_EQ(ExtractReasonFromErr(err), "http_status_404");
  EXPECT_TRUE(f.body.empty());
}

TEST(ScrapeClientTest, TransportFailuresAreURLErrors) {
  Fixture f;
  auto client = f.Client();
  ExpositionServer slow([](const ServedRequest&) { return ServedResponse{.body = "a 1\n", .delay = 500ms}; });
  Error err = f.Get(*client, "http://" + slow.address() + "/metrics", 100ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Get \"http://" + slow.address() + "/metrics\": context deadline exceeded");
  EXPECT_EQ(ExtractReasonFromErr(err), "deadline_exceeded");

  unsigned short closed_port;
  {
    ExpositionServer gone([](const ServedRequest&) { return ServedResponse{}; });
    closed_port = gone.port();
  }
  err = f.Get(*client, "http://127.0.0.1:" + std::to_string(closed_port) + "/metrics");
  ASSERT_TRUE(err);
  EXPECT_EQ(ExtractReasonFromErr(err), "network_error");

  Context ctx;
  ctx.Cancel();
  err = f.Get(*client, "http://" + slow.address() + "/metrics", 2s, true, ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(ExtractReasonFromErr(err), "canceled");
}

TEST(ScrapeClientTest, CancellationEndsATransferInFlight) {
  ExpositionServer slow([](const ServedRequest&) { return ServedResponse{.body = "a 1\n", .delay = 1000ms}; });
  Fixture f;
  auto client = f.Client();
  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Error err = f.Get(*client, "http://" + slow.address() + "/metrics", 5s, true, ctx);
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(ExtractReasonFromErr(err), "canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST(ScrapeClientTest, RedirectPolicy) {
  ExpositionServer target([](const ServedRequest&) { return ServedResponse{.body = "a 1\n"}; });
  std::string to_other = "http://localhost:" + std::to_string(target.port()) + "/metrics";
  ExpositionServer redirector([&](const ServedRequest& r) {
    ServedResponse res{.status = 302, .body = ""};
    if (r.target == "/cross") res.headers = {{"Location", to_other}};
    if (r.target == "/same") res.headers = {{"Location", "/final"}};
    if (r.target == "/final") res = ServedResponse{.body = "b 2\n"};
    if (r.target.starts_with("/loop")) res.headers = {{"Location", r.target + "x"}};
    return res;
  });
  Fixture f;
  auto plain = f.Client();
  EXPECT_FALSE(f.Get(*plain, "http://" + redirector.address() + "/cross"));
  EXPECT_EQ(f.body, "a 1\n");

  auto with_token = f.Client({.bearer_token = Secret("tok")});
  Error err = f.Get(*with_token, "http://" + redirector.address() + "/cross");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("cross-host redirects are not allowed when authentication is configured"),
            std::string::npos);
  EXPECT_FALSE(f.Get(*with_token, "http://" + redirector.address() + "/same"));
  EXPECT_EQ(f.body, "b 2\n");
  EXPECT_EQ(redirector.requests().back().headers["authorization"], "Bearer tok");

  size_t before = redirector.request_count();
  err = f.Get(*plain, "http://" + redirector.address() + "/loop");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(redirector.request_count() - before, 11u);

  auto no_follow = f.Client({.follow_redirects = false});
  err = f.Get(*no_follow, "http://" + redirector.address() + "/same");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "server returned HTTP status 302");
}

TEST(ScrapeClientTest, AuthenticationHeaders) {
  ExpositionServer server([](const ServedRequest&) { return ServedResponse{.body = "a 1\n"}; });
  Fixture f;
  ASSERT_FALSE(f.Get(*f.Client({.basic_auth = BasicAuth{.username = "u", .password = Secret("p")}}),
                     "http://" + server.address() + "/m"));
  EXPECT_EQ(server.requests().back().headers["authorization"], "Basic dTpw");
  ASSERT_FALSE(f.Get(*f.Client({.authorization = Authorization{.type = "Token", .credentials = Secret("c")}}),
                     "http://" + server.address() + "/m"));
  EXPECT_EQ(server.requests().back().headers["authorization"], "Token c");
  EXPECT_FALSE(ScrapeClient::New({.bearer_token = Secret("a"), .bearer_token_file = "/x"}, "j", {}, f.runtime));
  EXPECT_FALSE(ScrapeClient::New({.tls_config = {.ca_file = "/nonexistent/ca.pem"}}, "j", {}, f.runtime));
}

// Easy handles are pooled and keep the options of the client that used them last: each request must still carry
// exactly its own client's settings, and a token file is read again at every request.
TEST(ScrapeClientTest, PooledHandlesCarryEachClientsOwnSettings) {
  ExpositionServer server([](const ServedRequest&) { return ServedResponse{.body = "a 1\n"}; });
  Fixture f;
  const std::string token_file = ::testing::TempDir() + "/scrape_client_token";
  auto write_token = [&](const std::string& tok) { std::ofstream(token_file, std::ios::trunc) << tok << "\n"; };
  write_token("first");
  auto from_file = f.Client({.bearer_token_file = token_file, .http_headers = {{"X-Job", {.values = {"file"}}}}});
  auto plain = f.Client();
  auto other_ua = *ScrapeClient::New({.authorization = Authorization{.credentials = Secret("c")}}, "job",
                                     {.user_agent = "other/1"}, f.runtime);
  const std::string url = "http://" + server.address() + "/m";
  struct Step {
    const ScrapeClient* client;
    std::string token;  // written before the request when not empty
    std::string want_auth, want_ua, want_job;
  };
  const Step steps[] = {
      {from_file.get(), "", "Bearer first", "quorvcollector/test-rev", "file"},
      {from_file.get(), "", "Bearer first", "quorvcollector/test-rev", "file"},
      {from_file.get(), "second", "Bearer second", "quorvcollector/test-rev", "file"},
      {plain.get(), "", "", "quorvcollector/test-rev", ""},
      {other_ua.get(), "", "Bearer c", "other/1", ""},
      {from_file.get(), "", "Bearer second", "quorvcollector/test-rev", "file"},
      {plain.get(), "", "", "quorvcollector/test-rev", ""},
  };
  for (const Step& s : steps) {
    if (!s.token.empty()) write_token(s.token);
    ASSERT_FALSE(f.Get(*s.client, url));
    auto req = server.requests().back();
    EXPECT_EQ(req.headers["authorization"], s.want_auth);
    EXPECT_EQ(req.headers["user-agent"], s.want_ua);
    EXPECT_EQ(req.headers["x-job"], s.want_job);
  }
  std::filesystem::remove(token_file);
  Error err = f.Get(*from_file, url);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("unable to read bearer token file"), std::string::npos) << err.Message();
}

TEST(ScrapeClientTest, TimeoutHeaderFormat) {
  EXPECT_EQ(FormatTimeoutSeconds(10s), "10");
  EXPECT_EQ(FormatTimeoutSeconds(500ms), "0.5");
  EXPECT_EQ(FormatTimeoutSeconds(1500ms), "1.5");
  EXPECT_EQ(FormatTimeoutSeconds(123ms), "0.123");
}

}  // namespace
}  // namespace quorv::scrape

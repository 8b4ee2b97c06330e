#include "scrape/scrape_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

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

std::string HeaderOf(const ServedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

// Polls until pred holds; the bound only ends a test that would otherwise hang.
template <class F>
bool WaitUntil(F pred) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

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

  // A chain ends once it has made ten requests, with or without authentication.
  for (const ScrapeClient* client : {plain.get(), with_token.get()}) {
    size_t before = redirector.request_count();
    err = f.Get(*client, "http://" + redirector.address() + "/loop");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("stopped after 10 redirects"), std::string::npos);
    EXPECT_EQ(redirector.request_count() - before, 10u);
  }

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
  EXPECT_EQ(err.Message(), "Get \"" + url + "\": unable to read authorization credentials: unable to read file " +
                               token_file + ": open " + token_file + ": No such file or directory");
}

// Files behind headers and credentials are read at every request: a change shows in the next one.
TEST(ScrapeClientTest, HeaderAndUsernameFilesAreReadAtEveryRequest) {
  ExpositionServer server([](const ServedRequest&) { return ServedResponse{.body = "a 1\n"}; });
  Fixture f;
  const std::string dir = ::testing::TempDir();
  const std::string header_file = dir + "/scrape_client_header", user_file = dir + "/scrape_client_user";
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; };
  write(header_file, "  from-file-1\n");
  write(user_file, "alice\n");
  auto client =
      f.Client({.basic_auth = BasicAuth{.username_file = user_file, .password = Secret("pw")},
                .http_headers = {{"X-Multi", {.values = {"v"}, .secrets = {Secret("s")}, .files = {header_file}}},
                                 {"X-Plain", {.values = {"p"}}}}});
  const std::string url = "http://" + server.address() + "/m";
  ASSERT_FALSE(f.Get(*client, url));
  auto req = server.requests().back();
  EXPECT_EQ(req.headers["x-multi"], "v, s, from-file-1");
  EXPECT_EQ(req.headers["x-plain"], "p");
  EXPECT_EQ(req.headers["authorization"], "Basic YWxpY2U6cHc=");  // alice:pw

  write(header_file, "from-file-2");
  write(user_file, "bob");
  ASSERT_FALSE(f.Get(*client, url));
  req = server.requests().back();
  EXPECT_EQ(req.headers["x-multi"], "v, s, from-file-2");
  EXPECT_EQ(req.headers["authorization"], "Basic Ym9iOnB3");  // bob:pw

  std::filesystem::remove(header_file);
  const size_t before = server.request_count();
  Error err = f.Get(*client, url);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Get \"" + url + "\": unable to read headers file " + header_file + ": open " + header_file +
                               ": No such file or directory");
  EXPECT_EQ(server.request_count(), before);
  std::filesystem::remove(user_file);
}

// A value that would end its header line early never reaches the wire: the request fails instead, naming only the
// header, since the value may be a secret.
TEST(ScrapeClientTest, HeaderValuesThatWouldSplitTheRequestAreRefused) {
  ExpositionServer server([](const ServedRequest&) { return ServedResponse{.body = "a 1\n"}; });
  ExpositionServer token_endpoint([](const ServedRequest&) {
    return ServedResponse{.content_type = "application/json",
                          .body = R"({"access_token":"tok\r\nX-Injected: 1","token_type":"bearer"})"};
  });
  const std::string file = ::testing::TempDir() + "/scrape_client_two_lines";
  std::ofstream(file, std::ios::trunc) << "first\nX-Injected: 1\n";
  struct Case {
    HTTPClientConfig cfg;
    std::string header;
  };
  const Case cases[] = {
      {{.http_headers = {{"X-A", {.values = {"a\r\nX-Injected: 1"}}}}}, "X-A"},
      {{.http_headers = {{"X-B", {.secrets = {Secret("s\nX-Injected: 1")}}}}}, "X-B"},
      {{.http_headers = {{"X-C", {.files = {file}}}}}, "X-C"},
      {{.authorization = Authorization{.credentials = Secret("c\r\n\r\nGET /other HTTP/1.1")}}, "Authorization"},
      {{.bearer_token_file = file}, "Authorization"},
      {{.oauth2 = OAuth2{.client_id = "c", .token_url = "http://" + token_endpoint.address() + "/t"}}, "Authorization"},
      {{.proxy = {.proxy_url = "http://" + server.address(),
                  .proxy_connect_header = {{"X-D", {Secret("d\rX-Injected: 1")}}}}},
       "X-D"},
  };
  Fixture f;
  const std::string url = "http://" + server.address() + "/m";
  for (const Case& c : cases) {
    Error err = f.Get(*f.Client(c.cfg), url);
    ASSERT_TRUE(err) << c.header;
    EXPECT_EQ(err.Message(), "Get \"" + url + "\": invalid header field value for \"" + c.header + "\"");
  }
  EXPECT_EQ(server.request_count(), 0u);
  std::filesystem::remove(file);
}

TEST(ScrapeClientTest, ProxySelection) {
  struct Case {
    ProxyConfig cfg;
    std::string url;
    std::string want;
  };
  const std::string p = "http://proxy:3128";
  const Case cases[] = {
      {{.proxy_url = p}, "http://127.0.0.1:9100/metrics", p},  // a proxy URL alone takes loopback too
      {{.proxy_url = p, .no_proxy = "other.example"}, "http://localhost:9100/m", ""},
      {{.proxy_url = p, .no_proxy = "other.example"}, "http://[::1]:9100/m", ""},
      {{.proxy_url = p, .no_proxy = "example.com"}, "http://example.com/m", ""},
      {{.proxy_url = p, .no_proxy = "example.com"}, "http://a.b.example.com/m", ""},
      {{.proxy_url = p, .no_proxy = "example.com"}, "http://badexample.com/m", p},
      {{.proxy_url = p, .no_proxy = ".example.com"}, "http://example.com/m", p},
      {{.proxy_url = p, .no_proxy = ".example.com"}, "https://x.example.com/m", ""},
      {{.proxy_url = p, .no_proxy = "*.example.com"}, "http://x.EXAMPLE.com/m", ""},
      {{.proxy_url = p, .no_proxy = "example.com:8080"}, "http://example.com:8080/m", ""},
      {{.proxy_url = p, .no_proxy = "example.com:8080"}, "http://example.com/m", p},
      {{.proxy_url = p, .no_proxy = "10.0.0.0/8, 192.168.1.5"}, "http://10.2.3.4:80/m", ""},
      {{.proxy_url = p, .no_proxy = "10.0.0.0/8, 192.168.1.5"}, "http://11.2.3.4:80/m", p},
      {{.proxy_url = p, .no_proxy = "10.0.0.0/8, 192.168.1.5"}, "http://192.168.1.5/m", ""},
      {{.proxy_url = p, .no_proxy = "192.168.1.5:443"}, "https://192.168.1.5/m", ""},
      {{.proxy_url = p, .no_proxy = "192.168.1.5:443"}, "http://192.168.1.5/m", p},
      {{.proxy_url = p, .no_proxy = "fd00::/8"}, "http://[fd12::1]:80/m", ""},
      {{.proxy_url = p, .no_proxy = "*"}, "http://example.com/m", ""},
      {{}, "http://example.com/m", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxySelector::From(c.cfg).For(c.url), c.want) << c.cfg.no_proxy << " " << c.url;
  }

  // The environment is read when the selector is built, upper case first.
  setenv("HTTP_PROXY", "http://envproxy:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  unsetenv("HTTPS_PROXY");
  setenv("https_proxy", "http://secure:2", 1);
  setenv("no_proxy", "internal.example", 1);
  auto env = ProxySelector::From({.proxy_from_environment = true});
  for (const char* name : {"HTTP_PROXY", "http_proxy", "https_proxy", "no_proxy"}) unsetenv(name);
  EXPECT_EQ(env.For("http://example.com/m"), "http://envproxy:1");
  EXPECT_EQ(env.For("https://example.com/m"), "http://secure:2");
  EXPECT_EQ(env.For("http://db.internal.example/m"), "");
  EXPECT_EQ(env.For("http://127.0.0.1:9100/m"), "");
  EXPECT_EQ(ProxySelector::From({.proxy_from_environment = true}).For("http://example.com/m"), "");
}

// A plain request through the proxy names the target in its request line; a tunnel for https opens with CONNECT,
// which carries the proxy's own headers and none of the target's.
TEST(ScrapeClientTest, ProxiedRequestsAndConnectHeaders) {
  ExpositionServer proxy([](const ServedRequest& r) {
    if (r.method == "CONNECT") return ServedResponse{.status = 403, .body = ""};
    return ServedResponse{.body = "proxied 1\n"};
  });
  Fixture f;
  auto client = f.Client({.bearer_token = Secret("target-token"),
                          .proxy = {.proxy_url = "http://" + proxy.address(),
                                    .proxy_connect_header = {{"Proxy-Authorization", {Secret("Basic cHJveHk6cHc=")}},
                                                             {"X-Tenant", {Secret("a"), Secret("b")}}}}});
  ASSERT_FALSE(f.Get(*client, "http://target.invalid:9100/metrics"));
  EXPECT_EQ(f.body, "proxied 1\n");
  auto req = proxy.requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "http://target.invalid:9100/metrics");
  EXPECT_EQ(req.headers["authorization"], "Bearer target-token");
  EXPECT_EQ(req.headers.count("x-tenant"), 0u);

  Error err = f.Get(*client, "https://target.invalid:9443/metrics");
  ASSERT_TRUE(err);
  req = proxy.requests().back();
  EXPECT_EQ(req.method, "CONNECT");
  EXPECT_EQ(req.target, "target.invalid:9443");
  EXPECT_EQ(req.headers["proxy-authorization"], "Basic cHJveHk6cHc=");
  EXPECT_EQ(req.headers["x-tenant"], "a, b");
  EXPECT_EQ(req.headers.count("authorization"), 0u);
}

TEST(ScrapeClientTest, OAuth2TokenOnTheScrapeRequest) {
  std::atomic<int> issued{0};
  ExpositionServer token_endpoint([&](const ServedRequest& r) {
    if (HeaderOf(r, "authorization") != "Basic Y2xpZW50OnMzY3JldA==") {  // client:s3cret
      return ServedResponse{.status = 401, .content_type = "application/json", .body = R"({"error":"invalid_client"})"};
    }
    return ServedResponse{
        .content_type = "application/json",
        .body = R"({"access_token":"tok)" + std::to_string(++issued) + R"(","token_type":"bearer","expires_in":3600})"};
  });
  ExpositionServer target([](const ServedRequest& r) {
    if (HeaderOf(r, "authorization") != "Bearer tok1") return ServedResponse{.status = 401};
    return ServedResponse{.body = "a 1\n"};
  });
  Fixture f;
  const std::string token_url = "http://" + token_endpoint.address() + "/token";
  auto client = f.Client(
      {.oauth2 = OAuth2{
           .client_id = "client", .client_secret = Secret("s3cret"), .scopes = {"metrics"}, .token_url = token_url}});
  const std::string url = "http://" + target.address() + "/metrics";
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(f.Get(*client, url));
  EXPECT_EQ(token_endpoint.request_count(), 1u);
  auto token_req = token_endpoint.requests().at(0);
  EXPECT_EQ(token_req.method, "POST");
  EXPECT_EQ(token_req.body, "grant_type=client_credentials&scope=metrics");
  EXPECT_EQ(token_req.headers["user-agent"], "quorvcollector/test-rev");

  auto refused =
      f.Client({.oauth2 = OAuth2{.client_id = "client", .client_secret = Secret("wrong"), .token_url = token_url}});
  const size_t scrapes = target.request_count();
  Error err = f.Get(*refused, url);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Get \"" + url + "\": oauth2: \"invalid_client\"");
  EXPECT_EQ(target.request_count(), scrapes);
  EXPECT_EQ(err.Message().find("wrong"), std::string::npos);
}

// The token request goes through the oauth2 section's own proxy; the scrape itself goes direct.
TEST(ScrapeClientTest, TheTokenRequestTakesItsOwnProxy) {
  ExpositionServer token_proxy([](const ServedRequest&) {
    return ServedResponse{.content_type = "application/json", .body = R"({"access_token":"via-proxy"})"};
  });
  ExpositionServer target([](const ServedRequest& r) {
    return HeaderOf(r, "authorization") == "Bearer via-proxy" ? ServedResponse{.body = "a 1\n"}
                                                              : ServedResponse{.status = 401};
  });
  Fixture f;
  auto client = f.Client({.oauth2 = OAuth2{.client_id = "c",
                                           .token_url = "http://tokens.invalid/oauth/token",
                                           .proxy = {.proxy_url = "http://" + token_proxy.address()}}});
  ASSERT_FALSE(f.Get(*client, "http://" + target.address() + "/metrics"));
  ASSERT_EQ(token_proxy.request_count(), 1u);
  auto req = token_proxy.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "http://tokens.invalid/oauth/token");
  EXPECT_EQ(target.request_count(), 1u);
}

TEST(ScrapeClientTest, UnusableTLSSettingsFailTheClient) {
  struct Case {
    TLSConfig tls;
    std::string want;
  };
  const Case cases[] = {
      {{.min_version = "TLS14"}, "unknown TLS version: TLS14"},
      {{.max_version = "SSL3"}, "unknown TLS version: SSL3"},
      {{.min_version = "TLS13", .max_version = "TLS12"},
       "tls_config.max_version must be greater than or equal to tls_config.min_version if both are specified"},
      {{.cert = "-----BEGIN CERTIFICATE-----"},
       "exactly one of key or key_file must be configured when a client certificate is configured"},
      {{.key = Secret("-----BEGIN PRIVATE KEY-----")},
       "exactly one of cert or cert_file must be configured when a client key is configured"},
  };
  Fixture f;
  for (const Case& c : cases) {
    for (bool in_oauth2 : {false, true}) {
      HTTPClientConfig cfg;
      if (in_oauth2) {
        cfg.oauth2 = OAuth2{.client_id = "c", .token_url = "http://t/", .tls_config = c.tls};
      } else {
        cfg.tls_config = c.tls;
      }
      auto r = ScrapeClient::New(cfg, "j", {}, f.runtime);
      ASSERT_FALSE(r.has_value()) << c.want;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  EXPECT_TRUE(ScrapeClient::New({.tls_config = {.min_version = "TLS12", .max_version = "TLS13"}}, "j", {}, f.runtime));
}

// The grant's settings are checked when the client is built, so a job that can never get a token fails at once.
TEST(ScrapeClientTest, UnusableOAuth2GrantSettingsFailTheClient) {
  const std::string jwt(http::kJWTBearerGrant);
  struct Case {
    OAuth2 oauth2;
    std::string want;
  };
  const Case cases[] = {
      {{.grant_type = "password"}, "unsupported oauth2 grant_type \"password\""},
      {{.grant_type = jwt, .client_certificate_key_file = "/nonexistent/jwt.pem"},
       "unable to read oauth2 client certificate key: unable to read file /nonexistent/jwt.pem: open "
       "/nonexistent/jwt.pem: No such file or directory"},
      {{.grant_type = jwt, .client_certificate_key = Secret("-----BEGIN PRIVATE KEY-----")},
       "oauth2 client_certificate_key: private key should be a PEM or plain PKCS1 or PKCS8"},
      {{.grant_type = jwt, .client_certificate_key_file = "/dev/null", .signature_algorithm = "ES256"},
       "unsupported oauth2 signature_algorithm \"ES256\""},
  };
  Fixture f;
  for (Case c : cases) {
    c.oauth2.client_id = "c";
    c.oauth2.token_url = "http://t/";
    auto r = ScrapeClient::New({.oauth2 = c.oauth2}, "j", {}, f.runtime);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Each client keeps its connections to itself: closing one client's idle connections leaves another's open.
TEST(ScrapeClientTest, CloseIdleConnectionsClosesOnlyThisClientsConnections) {
  ExpositionServer server([](const ServedRequest&) { return ServedResponse{.body = "a 1\n"}; });
  Fixture f;
  auto first = f.Client();
  auto second = f.Client();
  const std::string url = "http://" + server.address() + "/m";
  ASSERT_FALSE(f.Get(*first, url));
  ASSERT_FALSE(f.Get(*second, url));
  ASSERT_FALSE(f.Get(*first, url));
  EXPECT_EQ(server.open_connections(), 2u);

  first->CloseIdleConnections();
  ASSERT_TRUE(WaitUntil([&] { return server.open_connections() == 1; }));
  // The survivor is the second client's: its next request reuses it, and the first client opens a new one.
  ASSERT_FALSE(f.Get(*second, url));
  EXPECT_EQ(server.open_connections(), 1u);
  ASSERT_FALSE(f.Get(*first, url));
  EXPECT_EQ(server.open_connections(), 2u);
  second.reset();
  ASSERT_TRUE(WaitUntil([&] { return server.open_connections() == 1; }));
}

TEST(ScrapeClientTest, TimeoutHeaderFormat) {
  EXPECT_EQ(FormatTimeoutSeconds(10s), "10");
  EXPECT_EQ(FormatTimeoutSeconds(500ms), "0.5");
  EXPECT_EQ(FormatTimeoutSeconds(1500ms), "1.5");
  EXPECT_EQ(FormatTimeoutSeconds(123ms), "0.123");
}

}  // namespace
}  // namespace quorv::scrape

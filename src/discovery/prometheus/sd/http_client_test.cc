/*
 * Runs HTTPClient against local servers and checks both what the server received and what Do()
 * returned. Recorder notes a request under its mutex and then lets the test's own callback answer,
 * so a test can compare the two ends of an exchange. The fixture builds clients from a validated
 * configuration over one shared libcurl client, which is how discoverers share it when their
 * options carry one. Do() blocks the test's thread while the answer is produced on the server's
 * side, so state used by both is guarded by a mutex. The TLS test uses a fake API server in place
 * of Recorder, because it needs certificates.
 */
#include "discovery/prometheus/sd/http_client.h"

#include <absl/synchronization/mutex.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/http/client.h"
#include "core/http/testing/test_server.h"
#include "core/kube/testing/fake_api_server.h"
#include "discovery/prometheus/testing/temp_dir.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using ::testing::HasSubstr;
using ::testing::Pair;

struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// A server that answers with what the test sets and records every request.
class Recorder {
 public:
  using Answer = std::function<void(const http::Request&, http::Response&)>;
  explicit Recorder(Answer answer = {})
      : answer_(std::move(answer)), server_([this](http::Request& req, http::Response& res) { Handle(req, res); }) {}

  // path is appended as it stands, so it has to begin with a slash or be empty; the proxy test
  // passes an empty one to get a bare scheme and address.
  std::string URL(std::string_view path = "/") const { return "http://" + server_.address() + std::string(path); }
  // Returns a copy made under the lock, so a caller can walk the list while late requests are
  // still being recorded.
  std::vector<Seen> Requests() {
    absl::MutexLock l(&mu_);
    return seen_;
  }
  // With nothing recorded this gives an empty Seen, so a test fails on its comparison and not on
  // back() of an empty vector.
  Seen Last() {
    absl::MutexLock l(&mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

 private:
  // Records first and answers second: a request whose answer is held back is already visible to
  // the test. mu_ is released before answer_ runs, since an answer may block for seconds and would
  // otherwise block Requests() and Last() too.
  void Handle(const http::Request& req, http::Response& res) {
    Seen s{.method = req.method, .target = req.target, .body = req.body, .headers = {}};
    for (const auto& f : req.headers.fields()) {
      std::string name(f.first);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header that is sent twice keeps only its last value here, so this map cannot show
      // duplicates.
      s.headers[name] = f.second;
    }
    {
      absl::MutexLock l(&mu_);
      seen_.push_back(std::move(s));
    }
    if (answer_) {
      answer_(req, res);
    } else {
      res.Write("ok");
    }
  }

  Answer answer_;
  absl::Mutex mu_;
  std::vector<Seen> seen_ ABSL_GUARDED_BY(mu_);
  // Must stay the last member. It is built after the callback, mutex and list that Handle() uses,
  // and destroyed before them, so no request can reach a member that does not exist yet or is
  // already gone.
  http::testing::TestServer server_;
};

class HTTPClientTest : public ::testing::Test {
 protected:
  // Takes the configuration by value because Validate() is called on it and is free to change it.
  // The checks are EXPECT since ASSERT cannot be used in a function that returns a value; after a
  // failed New() the caller gets null.
  std::shared_ptr<HTTPClient> Client(HTTPClientConfig cfg) {
    EXPECT_TRUE(cfg.Validate().has_value());
    DiscovererOptions opts;
    // Without this New() would create a separate libcurl client for each HTTPClient. Sharing one
    // also means that settings of one client must not show up in the requests of another.
    opts.http_client = curl_;
    auto c = HTTPClient::New(cfg, opts);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    return c ? *c : nullptr;
  }

  std::shared_ptr<http::Client> curl_ = std::make_shared<http::Client>();
  testing::TempDir dir_;
  core::Context ctx_;
};

TEST_F(HTTPClientTest, CredentialFilesAreReadAtEveryRequest) {
  Recorder server;
  struct Case {
    std::string name;
    std::function<void(HTTPClientConfig&, const std::string& file)> set;
    // Both values are complete header lines' values, scheme included, so a case also checks how
    // its setting is turned into a header.
    std::string first, second;  // the Authorization header with the file's first and second content
  };
  const std::vector<Case> cases = {
      {"basic_auth password_file",
       [](HTTPClientConfig& c, const std::string& f) { c.basic_auth = BasicAuth{.username = "u", .password_file = f}; },
       "Basic dTpvbmU=", "Basic dTp0d28="},
      {"authorization credentials_file",
       [](HTTPClientConfig& c, const std::string& f) { c.authorization = Authorization{.credentials_file = f}; },
       "Bearer one", "Bearer two"},
      {"bearer_token_file", [](HTTPClientConfig& c, const std::string& f) { c.bearer_token_file = f; }, "Bearer one",
       "Bearer two"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string file = dir_.File("cred");
    // The newline at the end must not reach the header: "one\n" in the file is expected as "Bearer
    // one". The second write has no newline, so both forms are covered.
    dir_.Write("cred", "one\n");
    HTTPClientConfig cfg;
    tc.set(cfg, file);
    // One client serves all three requests of a case. A credential read once in New() would pass
    // the first check and fail the second.
    auto client = Client(cfg);
    ASSERT_TRUE(client->Do(ctx_, {.url = server.URL()}).has_value());
    EXPECT_EQ(server.Last().headers["authorization"], tc.first);
    dir_.Write("cred", "two");
    ASSERT_TRUE(client->Do(ctx_, {.url = server.URL()}).has_value());
    EXPECT_EQ(server.Last().headers["authorization"], tc.second);
    // With the file gone the request has to fail; falling back to the last content read would hide
    // a broken setup. The error comes from building the Authorization line, before a transfer is
    // started.
    std::filesystem::remove(file);
    auto gone = client->Do(ctx_, {.url = server.URL()});
    ASSERT_FALSE(gone.has_value());
    EXPECT_THAT(gone.error().Message(), HasSubstr("unable to read"));
  }
}

TEST_F(HTTPClientTest, RequestShapeAndResponse) {
  Recorder server([](const http::Request& req, http::Response& res) {
    // The status depends on the method so that one server covers both halves of the test: 201 for
    // the POST, 404 for the later GET.
    res.SetStatus(req.method == "POST" ? 201 : 404);
    res.headers().Set("X-Answer", "42");
    res.headers().Set("Content-Type", "application/json");
    res.Write(R"({"a":1})");
  });
  HTTPClientConfig cfg;
  cfg.http_headers["X-Configured"] = Header{.values = {"v"}, .secrets = {}, .files = {}};
  auto client = Client(cfg);

  auto res = client->Do(ctx_, {.method = "POST",
                               .url = server.URL("/path?q=1"),
                               .body = "payload",
                               .content_type = "text/plain",
                               .headers = {{"User-Agent", "Prometheus/2.45.6"}, {"X-Extra", "e"}}});
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"a":1})");
  EXPECT_EQ(res->Header("x-answer"), "42");
  EXPECT_EQ(res->Header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(res->Header("absent"), "");
  Seen s = server.Last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/path?q=1");
  EXPECT_EQ(s.body, "payload");
  EXPECT_EQ(s.headers["content-type"], "text/plain");
  EXPECT_EQ(s.headers["user-agent"], "Prometheus/2.45.6");
  EXPECT_EQ(s.headers["x-extra"], "e");
  EXPECT_EQ(s.headers["x-configured"], "v");
  // Bodies reach the caller as sent: nothing asks for a compressed answer on the caller's behalf.
  EXPECT_EQ(s.headers.count("accept-encoding"), 0U);

  // Any status is a response.
  auto missing = client->Do(ctx_, {.url = server.URL("/missing")});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);

  // A header value that would end the line early is refused before anything is sent.
  auto smuggle = client->Do(ctx_, {.url = server.URL(), .headers = {{"X-Bad", "a\r\nHost: evil"}}});
  ASSERT_FALSE(smuggle.has_value());
  EXPECT_THAT(smuggle.error().Message(), HasSubstr("invalid header field value for \"X-Bad\""));
}

TEST_F(HTTPClientTest, BodyIsCapped) {
  Recorder server([](const http::Request&, http::Response& res) { res.Write(std::string(1000, 'x')); });
  auto client = Client({});
  // The bound is inclusive. CappedConsumer refuses a chunk only when it is larger than the room
  // left, so 1000 bytes fit a limit of 1000, in one chunk or as 600 and then 400.
  auto fits = client->Do(ctx_, {.url = server.URL(), .max_body = 1000});
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->body.size(), 1000U);
  auto over = client->Do(ctx_, {.url = server.URL(), .max_body = 999});
  ASSERT_FALSE(over.has_value());
  // Refusing a chunk makes libcurl report a write error. HopEnded() looks at over() before the
  // curl code, which is why the message names the limit instead.
  EXPECT_THAT(over.error().Message(), HasSubstr("response body exceeds 999 bytes"));
}

TEST_F(HTTPClientTest, Redirects) {
  Recorder server([](const http::Request& req, http::Response& res) {
    if (req.path == "/loop") {
      res.SetStatus(302);
      res.headers().Set("Location", "/loop");
    } else if (req.path == "/old") {
      // The same path redirects both methods, a POST with 303 and anything else with 301.
      res.SetStatus(req.method == "POST" ? 303 : 301);
      res.headers().Set("Location", "/new");
      res.Write("moved");
    } else if (req.path == "/keep") {
      res.SetStatus(307);
      res.headers().Set("Location", "/new");
    } else if (req.path == "/away") {
      res.SetStatus(302);
      // Nothing has to listen there: the host comparison in HopEnded() ends the exchange before a
      // second hop is started.
      res.headers().Set("Location", "http://localhost:1/elsewhere");
    } else {
      res.Write("new:" + req.method + ":" + req.body);
    }
  });
  auto follow = Client({});
  auto got = follow->Do(ctx_, {.url = server.URL("/old")});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "new:GET:");
  // 303 turns a POST into a GET; 307 keeps the method and the body.
  got = follow->Do(ctx_, {.method = "POST", .url = server.URL("/old"), .body = "b", .content_type = "text/plain"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "new:GET:");
  got = follow->Do(ctx_, {.method = "POST", .url = server.URL("/keep"), .body = "b", .content_type = "text/plain"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "new:POST:b");

  // hop starts at 0 and grows with each redirect followed. The tenth request runs with hop at 9,
  // where hop + 1 reaches the limit of 10, so nine redirects are followed and the tenth is
  // refused.
  auto loop = follow->Do(ctx_, {.url = server.URL("/loop")});
  ASSERT_FALSE(loop.has_value());
  EXPECT_THAT(loop.error().Message(), HasSubstr("stopped after 10 redirects"));

  HTTPClientConfig with_auth;
  with_auth.authorization = Authorization{.credentials = config::Secret("tok")};
  auto cross = Client(with_auth)->Do(ctx_, {.url = server.URL("/away")});
  ASSERT_FALSE(cross.has_value());
  EXPECT_THAT(cross.error().Message(), HasSubstr("cross-host redirects are not allowed"));
  // The error text is built from the method and the URL, so the credential must not appear in it.
  EXPECT_THAT(cross.error().Message(), ::testing::Not(HasSubstr("tok")));

  HTTPClientConfig stay;
  // With redirects off, CappedConsumer accepts the body of a 301 as well, so the caller gets the
  // redirect itself: status, Location and "moved".
  stay.follow_redirects = false;
  auto kept = Client(stay)->Do(ctx_, {.url = server.URL("/old")});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, 301);
  EXPECT_EQ(kept->Header("Location"), "/new");
  EXPECT_EQ(kept->body, "moved");
}

TEST_F(HTTPClientTest, TimeoutAndCancellationEndTheRequest) {
  // Declared ahead of the server, whose handler holds references to both, so that they outlive it.
  absl::Mutex mu;
  bool release = false;
  Recorder server([&](const http::Request&, http::Response& res) {
    absl::MutexLock l(&mu);
    // The wait is bounded so that a failed ASSERT, which leaves the test before release is set,
    // does not leave the handler waiting forever.
    mu.AwaitWithTimeout(absl::Condition(&release), absl::Seconds(10));
    res.Write("late");
  });
  auto client = Client({});
  auto timed = client->Do(ctx_, {.url = server.URL(), .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(timed.has_value());
  EXPECT_THAT(timed.error().Message(), HasSubstr("context deadline exceeded"));
  EXPECT_THAT(timed.error().Message(), HasSubstr("Get \"" + server.URL() + "\""));
  // A password in the URL never reaches a message.
  const std::string with_password = "http://user:pa55@" + server.URL().substr(7) + "x";
  auto redacted = client->Do(ctx_, {.url = with_password, .timeout = std::chrono::milliseconds(100)});
  ASSERT_FALSE(redacted.has_value());
  EXPECT_THAT(redacted.error().Message(), HasSubstr("http://user:***@"));
  EXPECT_THAT(redacted.error().Message(), ::testing::Not(HasSubstr("pa55")));

  // Only a child is cancelled; ctx_ has to stay usable for the request at the end.
  core::Context ctx = ctx_.Child();
  std::thread canceller([&] {
    // Do() blocks this thread, so another one cancels. The pause gives the request time to get
    // under way, so that the cancellation normally meets a running transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto cancelled = client->Do(ctx, {.url = server.URL()});
  // Joined before the first ASSERT, because leaving the function with a joinable std::thread would
  // terminate the process.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_THAT(cancelled.error().Message(), HasSubstr("context canceled"));
  // An already-cancelled context sends nothing: the requests before it may still reach the server after their
  // clients gave up, so it is told apart by its path.
  EXPECT_FALSE(client->Do(ctx, {.url = server.URL("/already-cancelled")}).has_value());
  {
    absl::MutexLock l(&mu);
    release = true;
  }
  // release stays true, so this request is answered at once. Its success shows that the client
  // still works after timed-out and cancelled transfers.
  ASSERT_TRUE(client->Do(ctx_, {.url = server.URL("/after")}).has_value());
  for (const auto& seen : server.Requests()) EXPECT_EQ(seen.target.find("already-cancelled"), std::string::npos);
}

TEST_F(HTTPClientTest, OAuth2TokenIsFetchedOnceAndSent) {
  Recorder server([](const http::Request& req, http::Response& res) {
    if (req.path == "/token") {
      res.headers().Set("Content-Type", "application/json");
      res.Write(R"({"access_token":"T0K","token_type":"Bearer","expires_in":3600})");
      return;
    }
    res.Write("ok");
  });
  HTTPClientConfig cfg;
  cfg.oauth2 = OAuth2{.client_id = "id",
                      .client_secret = config::Secret("s3"),
                      .client_secret_file = {},
                      .scopes = {"a"},
                      .token_url = server.URL("/token"),
                      .endpoint_params = {},
                      .tls_config = {},
                      .proxy = {}};
  auto client = Client(cfg);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->Do(ctx_, {.url = server.URL("/sd")}).has_value());
  auto reqs = server.Requests();
  // Two calls give three requests: one for the token, then one for each call. A token source that
  // did not keep its token would give four.
  ASSERT_EQ(reqs.size(), 3U);
  EXPECT_EQ(reqs[0].target, "/token");
  EXPECT_EQ(reqs[1].headers["authorization"], "Bearer T0K");
  EXPECT_EQ(reqs[2].headers["authorization"], "Bearer T0K");
}

TEST_F(HTTPClientTest, ProxyAndNoProxy) {
  // The recorder stands in for the proxy: a proxied request arrives with its absolute URL as the target.
  Recorder proxy;
  HTTPClientConfig cfg;
  auto url = ProxyURL::Parse(proxy.URL(""));
  ASSERT_TRUE(url.has_value());
  cfg.proxy.proxy_url = *url;
  cfg.proxy.no_proxy = "direct.example";
  auto client = Client(cfg);
  // sd.example does not need to resolve here, as the connection goes to the proxy and the name
  // travels in the request.
  ASSERT_TRUE(client->Do(ctx_, {.url = "http://sd.example/targets"}).has_value());
  EXPECT_EQ(proxy.Last().target, "http://sd.example/targets");
  EXPECT_EQ(proxy.Last().headers["host"], "sd.example");
  // A host on the no-proxy list goes direct (and fails to resolve, never reaching the proxy).
  EXPECT_FALSE(
      client->Do(ctx_, {.url = "http://direct.example/targets", .timeout = std::chrono::seconds(5)}).has_value());
  // Still the one request from before: the direct attempt left no trace at the proxy.
  EXPECT_EQ(proxy.Requests().size(), 1U);
}

TEST_F(HTTPClientTest, TLSSettings) {
  kube::testing::FakeAPIServer server({.tls = true, .token = "", .pki = nullptr});
  server.SetHandler([](const kube::testing::FakeRequest& req) {
    return kube::testing::FakeResponse{.status = 200,
                                       .content_type = "text/plain",
                                       .body = req.client_cert ? "with-cert" : "anonymous",
                                       .headers = {}};
  });
  const auto& pki = server.pki();
  const std::string url = server.URL() + "/sd";
  dir_.Write("ca.pem", pki.ca_pem);
  struct Case {
    std::string name;
    std::function<void(TLSConfig&)> set;
    std::string body;  // empty: the request fails
  };
  const std::vector<Case> cases = {
      {"no trust", [](TLSConfig&) {}, ""},
      {"ca text", [&](TLSConfig& t) { t.ca = pki.ca_pem; }, "anonymous"},
      {"ca file", [&](TLSConfig& t) { t.ca_file = dir_.File("ca.pem"); }, "anonymous"},
      {"other ca", [&](TLSConfig& t) { t.ca = kube::testing::OtherTestPKI().ca_pem; }, ""},
      {"insecure", [](TLSConfig& t) { t.insecure_skip_verify = true; }, "anonymous"},
      {"client certificate",
       [&](TLSConfig& t) {
         t.ca = pki.ca_pem;
         t.cert = pki.client_cert_pem;
         t.key = config::Secret(pki.client_key_pem);
       },
       "with-cert"},
      {"server name on the certificate",
       [&](TLSConfig& t) {
         t.ca = pki.ca_pem;
         t.server_name = "localhost";
       },
       "anonymous"},
      {"server name not on the certificate",
       [&](TLSConfig& t) {
         t.ca = pki.ca_pem;
         t.server_name = "other.example";
       },
       ""},
  };
  // The cases share curl_, so their order matters: "other ca" runs after cases that connected to
  // the same server and must fail all the same, which it would not if trust carried over between
  // clients.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HTTPClientConfig cfg;
    tc.set(cfg.tls_config);
    auto res = Client(cfg)->Do(ctx_, {.url = url, .timeout = std::chrono::seconds(10)});
    if (tc.body.empty()) {
      EXPECT_FALSE(res.has_value());
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().Message();
      EXPECT_EQ(res->body, tc.body);
    }
  }

  HTTPClientConfig missing;
  missing.tls_config.ca_file = dir_.File("absent.pem");
  // Calls New() directly because Client() would count the expected failure as a test failure. The
  // file is checked while the client is being created, so no request is needed to get the error.
  auto bad = HTTPClient::New(missing, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("absent.pem"));
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd

/*
 * Runs OAuth2TokenSource against token endpoints on local test servers and checks both what it
 * returns and what it sent. TokenEndpoint plays a server for the client-credentials grant and
 * AssertionEndpoint one for the JWT-bearer grant; both record requests under a mutex, for the test
 * to read later. Fixture supplies the HTTP client and a clock that tests move by hand, so expiry
 * is checked without sleeping. Holding an endpoint's answers fixes the order of events where a
 * test needs callers to overlap.
 */
#include "core/http/oauth2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/http/testing/test_keys.h"
#include "core/http/testing/test_server.h"

namespace quorv::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FromBase64URL;
using testing::TestKey;

// Decodes a form body with Request's query parser into a map, so that tests can compare all the
// fields at once. A repeated field leaves one entry.
std::map<std::string, std::string> Form(const std::string& body) {
  Request form;
  form.raw_query = body;
  auto fields = form.Query();
  return {fields.begin(), fields.end()};
}

// The parts of a request the tests compare, held as strings of their own so that they outlive the
// request.
struct TokenRequest {
  std::string authorization;
  std::string user_agent;
  std::string content_type;
  std::map<std::string, std::string> form;
};

TokenRequest TokenRequestOf(const Request& req) {
  return TokenRequest{.authorization = std::string(req.headers.Get("Authorization")),
                      .user_agent = std::string(req.headers.Get("User-Agent")),
                      .content_type = std::string(req.headers.Get("Content-Type")),
                      .form = Form(req.body)};
}

// A token endpoint that knows one client. It answers with the next token of its list; a client that sends the
// wrong secret, or authenticates in a way the endpoint does not take, is refused.
class TokenEndpoint {
 public:
  // An aggregate with defaults, so that a test names only what differs from an endpoint that takes
  // both styles and gives tokens without expiry.
  struct Options {
    std::string client_id = "client";
    std::string secret = "s3cret";
    bool accept_basic = true;
    bool accept_form = true;
    bool answer_as_form = false;
    std::string token_type = "bearer";
    int expires_in = 0;  // 0: none in the answer
  };

  explicit TokenEndpoint(Options o)
      : o_(std::move(o)), server_([this](Request& req, Response& res) { Serve(req, res); }) {}

  std::string url() const { return "http://" + server_.address() + "/token"; }
  // Returns a copy taken under the lock, because the handler may append while the test looks at
  // the list.
  std::vector<TokenRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void set_secret(std::string s) {
    std::lock_guard lock(mu_);
    o_.secret = std::move(s);
  }
  // Holds every answer until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    // Wakes all held handlers, after the lock is released so that they can take it at once.
    cv_.notify_all();
  }

 private:
  // Records the request before it waits, so a held request can already be seen. The credentials
  // are checked after the wait, against the secret set by then.
  void Serve(Request& req, Response& res) {
    TokenRequest r = TokenRequestOf(req);
    std::unique_lock lock(mu_);
    requests_.push_back(r);
    // Waiting gives up mu_, which lets the test call Release, set_secret and requests meanwhile.
    cv_.wait(lock, [&] { return !held_; });
    const std::string basic = "Basic " + Base64Of(QueryEscape(o_.client_id) + ":" + QueryEscape(o_.secret));
    // Credentials in the form count only without an Authorization header, so a client that sent
    // both would pass only by a valid header.
    const bool ok = (o_.accept_basic && r.authorization == basic) ||
                    (o_.accept_form && r.authorization.empty() && r.form["client_id"] == o_.client_id &&
                     r.form["client_secret"] == o_.secret);
    if (!ok) {
      res.SetStatus(401);
      res.headers().Set("Content-Type", "application/json");
      res.Write(R"({"error":"invalid_client","error_description":"client authentication failed"})");
      return;
    }
    // Counts granted tokens only: after a refused first attempt the first token is still "tok1".
    const std::string token = "tok" + std::to_string(++issued_);
    if (o_.answer_as_form) {
      res.headers().Set("Content-Type", "application/x-www-form-urlencoded");
      res.Write("access_token=" + token + "&token_type=" + o_.token_type +
                (o_.expires_in ? "&expires_in=" + std::to_string(o_.expires_in) : ""));
      return;
    }
    // The charset parameter checks that a content type with parameters is still read as JSON.
    res.headers().Set("Content-Type", "application/json; charset=utf-8");
    res.Write(R"({"access_token":")" + token + R"(","token_type":")" + o_.token_type + "\"" +
              (o_.expires_in ? R"(,"expires_in":)" + std::to_string(o_.expires_in) : "") + "}");
  }

  // A separate encoder, so that the expected header does not come from the one under test. "Ma"
  // gives n = 0x4D6100, whose sextets 19, 22 and 4 are "TWE", and the missing third byte becomes
  // '='.
  static std::string Base64Of(std::string_view in) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
      // Packs up to three bytes into 24 bits from the top; bytes past the end stay zero. The casts
      // to unsigned char prevent sign extension of bytes above 127.
      uint32_t n = static_cast<unsigned char>(in[i]) << 16;
      if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
      if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
      out += kChars[(n >> 18) & 63];
      out += kChars[(n >> 12) & 63];
      out += i + 1 < in.size() ? kChars[(n >> 6) & 63] : '=';
      out += i + 2 < in.size() ? kChars[n & 63] : '=';
    }
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Options o_;
  std::vector<TokenRequest> requests_;
  int issued_ = 0;
  bool held_ = false;
  // Declared last: it is built after the members its handler uses and destroyed before them.
  testing::TestServer server_;
};

// The sources it makes hold a pointer to its client and read now through this, so a Fixture must
// outlive their use and stay where it is.
struct Fixture {
  Client client;
  Clock::time_point now = Clock::now();

  // Replaces the expiry clock with the fixture's now, which stands still unless a test moves it.
  std::shared_ptr<OAuth2TokenSource> Source(OAuth2Options o) {
    o.user_agent = "quorvcollector/test";
    o.now = [this] { return now; };
    return OAuth2TokenSource::New(&client, std::move(o));
  }

  // Starts a Token call and returns without waiting, so that a test can have several under way.
  // The promise is shared because std::function needs a copyable callable and a promise can only
  // be moved.
  static std::future<Result<std::string>> Ask(OAuth2TokenSource& src, core::Context ctx = core::Context()) {
    auto p = std::make_shared<std::promise<Result<std::string>>>();
    auto f = p->get_future();
    // The deadline is taken from the real clock, not from now, because the source measures a
    // request's time limit on the real one.
    src.Token(ctx, Clock::now() + 10s, [p](Result<std::string> r) { p->set_value(std::move(r)); });
    return f;
  }
  // Blocks until the callback has run. A fetch calls back on the client's thread, so the test's
  // thread is free to wait.
  static Result<std::string> Get(OAuth2TokenSource& src) { return Ask(src).get(); }
};

// Five overlapping callers must share one request and one token. The id and secret contain a
// blank, a colon and an ampersand, so the header matches only if both are escaped before they are
// joined.
TEST(OAuth2TokenSourceTest, ClientCredentialsInTheHeaderOneFetchForConcurrentCallers) {
  TokenEndpoint endpoint({.client_id = "my client:1", .secret = "p&ss word"});
  Fixture f;
  auto src = f.Source({.client_id = "my client:1",
                       .client_secret = "p&ss word",
                       .scopes = {"read", "write all"},
                       .token_url = endpoint.url(),
                       .endpoint_params = {{"audience", "https://api.example/"}}});
  // With the answer held, the first call's fetch cannot end before the other four have joined it.
  endpoint.Hold();
  std::vector<std::future<Result<std::string>>> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(Fixture::Ask(*src));
  endpoint.Release();
  for (auto& w : waiting) {
    auto r = w.get();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, "Bearer tok1");
  }
  // The token has no expiry: it serves from now on.
  f.now += 24h * 365;
  EXPECT_EQ(*Fixture::Get(*src), "Bearer tok1");

  auto reqs = endpoint.requests();
  // One request serves six calls: the five that overlapped and the one a year later.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(r.user_agent, "quorvcollector/test");
  // Comparing the whole map also shows that neither client_id nor client_secret is in the form
  // when the header carries them.
  EXPECT_EQ(r.form, (std::map<std::string, std::string>{{"audience", "https://api.example/"},
                                                        {"grant_type", "client_credentials"},
                                                        {"scope", "read write all"}}));
  EXPECT_EQ(src->auth_style(), OAuth2AuthStyle::kInHeader);
}

TEST(OAuth2TokenSourceTest, FallsBackToTheFormAndRemembersIt) {
  // The odd case of "MaC" checks that a known type is sent in its usual spelling, here read from a
  // form-encoded answer.
  TokenEndpoint endpoint({.accept_basic = false, .answer_as_form = true, .token_type = "MaC", .expires_in = 60});
  Fixture f;
  auto src = f.Source({.client_id = "client", .client_secret = "s3cret", .token_url = endpoint.url()});
  EXPECT_EQ(*Fixture::Get(*src), "MAC tok1");
  auto reqs = endpoint.requests();
  // The header attempt gets a 401 and the form attempt the token, all within one Token call.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].authorization, "");
  EXPECT_EQ(reqs[0].form.count("client_secret"), 0u);
  EXPECT_EQ(reqs[1].authorization, "");
  EXPECT_EQ(reqs[1].form["client_id"], "client");
  EXPECT_EQ(reqs[1].form["client_secret"], "s3cret");
  EXPECT_EQ(src->auth_style(), OAuth2AuthStyle::kInParams);

  // Good until ten seconds before it expires; then one request, in the style that worked.
  f.now += 50s;
  EXPECT_EQ(*Fixture::Get(*src), "MAC tok1");
  // The token lives 60 s and is given up 10 s early: at 50 s it was just good enough, at 51 s it
  // is fetched anew.
  f.now += 1s;
  EXPECT_EQ(*Fixture::Get(*src), "MAC tok2");
  reqs = endpoint.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].authorization, "");
}

// Covers the trimming of the file's content, reuse while it is unchanged, a new fetch once it
// changes, and the error when the file is gone.
TEST(OAuth2TokenSourceTest, ASecretFileIsReadAtEveryRequestAndAChangeFetchesANewToken) {
  TokenEndpoint endpoint({});
  Fixture f;
  const std::string file = ::testing::TempDir() + "/oauth2_secret";
  // The stream is a temporary, so the file is flushed and closed by the end of the statement,
  // before the source reads it.
  std::ofstream(file, std::ios::trunc) << "s3cret\n";
  auto src = f.Source({.client_id = "client", .client_secret_file = file, .token_url = endpoint.url()});
  EXPECT_EQ(*Fixture::Get(*src), "Bearer tok1");
  EXPECT_EQ(*Fixture::Get(*src), "Bearer tok1");

  endpoint.set_secret("rotated");
  std::ofstream(file, std::ios::trunc) << "  rotated \n";
  EXPECT_EQ(*Fixture::Get(*src), "Bearer tok2");
  // Four files' worth of reads are not four requests: one token was fetched per secret, and the
  // second fetch already knew that the header style works.
  EXPECT_EQ(endpoint.requests().size(), 2u);

  // The call fails although a good token is cached, because the file is read before the cache is
  // looked at.
  std::filesystem::remove(file);
  auto r = Fixture::Get(*src);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unable to read oauth2 client secret: unable to read file " + file + ": open " + file +
                                     ": No such file or directory");
}

TEST(OAuth2TokenSourceTest, FailuresReachEveryWaiterAndTheNextCallTriesAgain) {
  TokenEndpoint endpoint({});
  Fixture f;
  auto src = f.Source({.client_id = "client", .client_secret = "wrong", .token_url = endpoint.url()});
  // Keeps the first fetch open until the second call has joined it, so that both wait for the same
  // failure.
  endpoint.Hold();
  auto a = Fixture::Ask(*src);
  auto b = Fixture::Ask(*src);
  endpoint.Release();
  for (auto* w : {&a, &b}) {
    auto r = w->get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), R"(oauth2: "invalid_client" "client authentication failed")");
  }
  // Both styles were tried; nothing is remembered from a failure.
  EXPECT_EQ(endpoint.requests().size(), 2u);
  EXPECT_EQ(src->auth_style(), OAuth2AuthStyle::kUnknown);
  // Makes the endpoint accept the secret the source already has. The next call succeeds only if
  // the failure left the source ready to fetch again; refusals used up no token number.
  endpoint.set_secret("wrong");
  EXPECT_EQ(*Fixture::Get(*src), "Bearer tok1");
}

// Checks the error text for answers that yield no token and for an endpoint nobody listens on, and
// the JSON expires_in given as text.
TEST(OAuth2TokenSourceTest, BadAnswersAndUnreachableEndpoints) {
  struct Case {
    int status;
    std::string content_type, body, want;
  };
  // In order: JSON without a token, a body that is not JSON, a fractional lifetime, and a failed
  // status whose body gives no error code.
  const Case cases[] = {
      {200, "application/json", R"({"token_type":"bearer"})", "oauth2: server response missing access_token"},
      {200, "application/json", "{not json", "oauth2: cannot parse json: invalid token response"},
      {200, "application/json", R"({"access_token":"t","expires_in":1.5})",
       "oauth2: cannot parse json: expires_in is not an integer"},
      {500, "text/html", "boom", "oauth2: cannot fetch token: 500 Internal Server Error\nResponse: boom"},
  };
  for (const Case& c : cases) {
    // The server answers the same way whatever it is asked, since these failures make the source
    // try the form after the header; the message comes from the second attempt.
    testing::TestServer server([&](Request&, Response& res) {
      res.SetStatus(c.status);
      res.headers().Set("Content-Type", c.content_type);
      res.Write(c.body);
    });
    Fixture f;
    auto src = f.Source({.client_id = "c", .token_url = "http://" + server.address() + "/token"});
    auto r = Fixture::Get(*src);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A JSON expires_in may come as text.
  testing::TestServer server([&](Request&, Response& res) {
    res.headers().Set("Content-Type", "application/json");
    res.Write(R"({"access_token":"t","expires_in":"30"})");
  });
  Fixture f;
  auto src = f.Source({.client_id = "c", .token_url = "http://" + server.address() + "/token"});
  EXPECT_EQ(*Fixture::Get(*src), "Bearer t");
  // The lifetime is 30 s less 10 s, so at 21 s the token is no longer reused.
  f.now += 21s;
  EXPECT_EQ(*Fixture::Get(*src), "Bearer t");
  // One request per token: the first was granted in the header style, so neither fetch needed a
  // second attempt.
  EXPECT_EQ(src->requests(), 2u);

  unsigned short closed_port;
  {
    // Takes a free port from a server and gives it up at the end of the block, so that the connect
    // below finds no listener.
    testing::TestServer gone([](Request&, Response&) {});
    closed_port = gone.port();
  }
  auto unreachable = f.Source({.client_id = "c", .token_url = "http://127.0.0.1:" + std::to_string(closed_port)});
  auto r = Fixture::Get(*unreachable);
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, because the rest is libcurl's own text for the failure.
  EXPECT_TRUE(r.error().Message().starts_with("Post \"http://127.0.0.1:" + std::to_string(closed_port) + "\": "))
      << r.error().Message();
}

// An endpoint parameter that repeats the configured scope must fail before a request is sent,
// while one that names grant_type must reach the server.
TEST(OAuth2TokenSourceTest, EndpointParamsMayReplaceOnlyTheGrantType) {
  TokenEndpoint endpoint({});
  Fixture f;
  // "scope" clashes here because scopes is set; the source writes that field only then.
  auto clash = f.Source({.client_id = "client",
                         .client_secret = "s3cret",
                         .scopes = {"a"},
                         .token_url = endpoint.url(),
                         .endpoint_params = {{"scope", "b"}}});
  auto r = Fixture::Get(*clash);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), R"(oauth2: cannot overwrite parameter "scope")");
  EXPECT_TRUE(endpoint.requests().empty());

  auto grant = f.Source({.client_id = "client",
                         .client_secret = "s3cret",
                         .token_url = endpoint.url(),
                         .endpoint_params = {{"grant_type", "urn:custom"}}});
  ASSERT_TRUE(Fixture::Get(*grant).has_value());
  // The parameter changes the field that is sent, not the flow: the source chooses its grant by
  // options_.grant_type, so the usual credentials still go along.
  EXPECT_EQ(endpoint.requests().at(0).form["grant_type"], "urn:custom");
}

// Cancelling the context of the caller that started the fetch must end it with an error, without
// waiting for the server.
TEST(OAuth2TokenSourceTest, ACancelledCallerEndsTheFetch) {
  TokenEndpoint endpoint({});
  Fixture f;
  auto src = f.Source({.client_id = "client", .client_secret = "s3cret", .token_url = endpoint.url()});
  // Without the hold the answer could arrive before the cancellation.
  endpoint.Hold();
  core::Context ctx;
  auto w = Fixture::Ask(*src, ctx);
  // Ask was given a copy of ctx; cancelling this one must reach the copy the fetch registered
  // with.
  ctx.Cancel();
  auto r = w.get();
  // Comes after the result, which shows that the fetch ended without an answer. It also lets a
  // waiting handler finish before the endpoint is destroyed.
  endpoint.Release();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Post \"" + endpoint.url() + "\": context canceled");
  // No retry in the form for a caller that gave up.
  EXPECT_LE(endpoint.requests().size(), 1u);
}

// A token endpoint of the JWT-bearer grant that trusts one public key: it checks the assertion's signature under the
// algorithm its header names, and keeps the claims of every assertion it took.
class AssertionEndpoint {
 public:
  // Keeps the pointer without owning the key, so the key must outlive the endpoint or be replaced
  // by Trust.
  explicit AssertionEndpoint(const TestKey* trusted)
      : trusted_(trusted), server_([this](Request& req, Response& res) { Serve(req, res); }) {}

  std::string url() const { return "http://" + server_.address() + "/token"; }
  void Trust(const TestKey* key) {
    std::lock_guard lock(mu_);
    trusted_ = key;
  }
  std::vector<TokenRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<nlohmann::json> headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }
  std::vector<nlohmann::json> claims() {
    std::lock_guard lock(mu_);
    return claims_;
  }

 private:
  // Splits the assertion into header, claims and signature at its first and last dot, checks the
  // signature, and grants or refuses.
  void Serve(Request& req, Response& res) {
    TokenRequest r = TokenRequestOf(req);
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    const std::string jwt = r.form["assertion"];
    const size_t dot1 = jwt.find('.');
    const size_t dot2 = jwt.rfind('.');
    // Two separate dots are needed: with none both are npos, with one both are the same position.
    bool ok = dot1 != std::string::npos && dot1 != dot2;
    if (ok) {
      auto header = nlohmann::json::parse(FromBase64URL(jwt.substr(0, dot1)), nullptr, false);
      // In "aa.bbb.cc" the dots are at 2 and 6, so the claims start at 3 and are 6 - 2 - 1 = 3
      // characters long.
      auto claims = nlohmann::json::parse(FromBase64URL(jwt.substr(dot1 + 1, dot2 - dot1 - 1)), nullptr, false);
      const std::string alg = header.is_object() ? header.value("alg", "") : "";
      const EVP_MD* md = alg == "RS256"   ? EVP_sha256()
                         : alg == "RS384" ? EVP_sha384()
                         : alg == "RS512" ? EVP_sha512()
                                          : nullptr;
      // The signature covers the encoded header and claims with the dot between them, so that text
      // is checked as received. An algorithm other than the three gives a null md and is refused
      // before Verifies is called.
      ok = md != nullptr && r.form["grant_type"] == "urn:ietf:params:oauth:grant-type:jwt-bearer" &&
           trusted_->Verifies(md, jwt.substr(0, dot2), FromBase64URL(jwt.substr(dot2 + 1)));
      // Kept for each assertion that splits into parts, even if its signature was refused.
      headers_.push_back(std::move(header));
      claims_.push_back(std::move(claims));
    }
    res.headers().Set("Content-Type", "application/json");
    if (!ok) {
      res.SetStatus(400);
      res.Write(R"({"error":"invalid_grant","error_description":"bad assertion"})");
      return;
    }
    res.Write(R"({"access_token":"jwt)" + std::to_string(++issued_) + R"(","token_type":"bearer","expires_in":60})");
  }

  std::mutex mu_;
  const TestKey* trusted_;
  std::vector<TokenRequest> requests_;
  std::vector<nlohmann::json> headers_;
  std::vector<nlohmann::json> claims_;
  int issued_ = 0;
  // Last for the same reason as in TokenEndpoint: its handler uses the members above.
  testing::TestServer server_;
};

// Checks for three algorithms that the assertion verifies, has exactly the expected claims, and
// that its token is cached like another.
TEST(OAuth2TokenSourceTest, JWTBearerGrantSignsItsAssertionWithTheKey) {
  const TestKey key;
  // A fixed wall clock makes iat and exp exact. It is separate from the fixture's clock, which
  // decides about reuse.
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    JWTAlgorithm alg;
    std::string audience;
    nlohmann::json claims;
    nlohmann::json want;  // claims besides iat and exp
  };
  // The cases cover the default audience, a configured audience with added claims, and configured
  // claims that take the place of iss and scope.
  const Case cases[] = {
      {JWTAlgorithm::kRS256,
       "",
       nlohmann::json::object(),
       {{"iss", "collector@example"}, {"aud", "<token_url>"}, {"scope", "metrics:read admin"}}},
      {JWTAlgorithm::kRS384,
       "https://idp.example/",
       {{"sub", "svc-1"}, {"n", 7}},
       {{"iss", "collector@example"},
        {"aud", "https://idp.example/"},
        {"scope", "metrics:read admin"},
        {"sub", "svc-1"},
        {"n", 7}}},
      // Configured claims replace those the source would write.
      {JWTAlgorithm::kRS512,
       "",
       {{"iss", "other"}, {"scope", "x"}},
       {{"iss", "other"}, {"aud", "<token_url>"}, {"scope", "x"}}},
  };
  for (const Case& c : cases) {
    AssertionEndpoint endpoint(&key);
    Fixture f;
    // A client id and secret are configured as well, to show below that neither is sent with this
    // grant.
    auto src = f.Source({.grant_type = std::string(kJWTBearerGrant),
                         .client_id = "collector",
                         .client_secret = "not-sent",
                         .client_certificate_key = key.pem(),
                         .signature_algorithm = c.alg,
                         .iss = "collector@example",
                         .audience = c.audience,
                         .claims = c.claims,
                         .scopes = {"metrics:read", "admin"},
                         .token_url = endpoint.url(),
                         .endpoint_params = {{"resource", "api"}},
                         .wall_now = [wall] { return wall; }});
    auto got = Fixture::Get(*src);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, "Bearer jwt1");
    // Cached as a client-credentials token is: good until ten seconds before it expires.
    f.now += 49s;
    EXPECT_EQ(*Fixture::Get(*src), "Bearer jwt1");
    // 49 s and 2 s make 51 s, past the 50 s for which a 60 s token is reused.
    f.now += 2s;
    EXPECT_EQ(*Fixture::Get(*src), "Bearer jwt2");

    auto reqs = endpoint.requests();
    // Three calls, two requests: the middle call was served from the cache, and this grant makes
    // no second attempt in another style.
    ASSERT_EQ(reqs.size(), 2u);
    // The assertion authenticates the client: neither Basic credentials nor a secret in the form.
    EXPECT_EQ(reqs[0].authorization, "");
    EXPECT_EQ(reqs[0].form.count("client_secret"), 0u);
    EXPECT_EQ(reqs[0].form.count("client_id"), 0u);
    EXPECT_EQ(reqs[0].form["scope"], "metrics:read admin");
    EXPECT_EQ(reqs[0].form["resource"], "api");
    EXPECT_EQ(reqs[0].user_agent, "quorvcollector/test");
    EXPECT_EQ(endpoint.headers().at(0), (nlohmann::json{{"alg", JWTAlgorithmName(c.alg)}, {"typ", "JWT"}}));
    nlohmann::json claims = endpoint.claims().at(0);
    EXPECT_EQ(claims["iat"], 1'700'000'000);
    // One hour, 3600 s, after iat, as kJWTAssertionLifetime says.
    EXPECT_EQ(claims["exp"], 1'700'003'600);
    // With the two times checked and removed, the rest is compared as a whole, so an unexpected
    // extra claim fails the test too.
    claims.erase("iat");
    claims.erase("exp");
    nlohmann::json want = c.want;
    // A case without an audience expects the endpoint's own URL, which is known only once its
    // server is running.
    if (want["aud"] == "<token_url>") want["aud"] = endpoint.url();
    EXPECT_EQ(claims, want);
  }
}

// Follows a key file through reuse, replacement by a key the endpoint does not trust, and removal.
TEST(OAuth2TokenSourceTest, JWTBearerKeyFileIsReadAtEveryRequestAndAForeignKeyIsRefused) {
  const TestKey trusted, other;
  AssertionEndpoint endpoint(&trusted);
  Fixture f;
  const std::string file = ::testing::TempDir() + "/oauth2_jwt_key.pem";
  std::ofstream(file, std::ios::trunc) << trusted.pem();
  auto src = f.Source({.grant_type = std::string(kJWTBearerGrant),
                       .client_id = "collector",
                       .client_certificate_key_file = file,
                       .token_url = endpoint.url()});
  EXPECT_EQ(*Fixture::Get(*src), "Bearer jwt1");
  EXPECT_EQ(*Fixture::Get(*src), "Bearer jwt1");

  // Another key is another client: its token is fetched anew, and this endpoint refuses its signature.
  std::ofstream(file, std::ios::trunc) << other.pem();
  // The cached token is dropped as soon as the key differs, so the refusal is reported instead of
  // the old token.
  auto refused = Fixture::Get(*src);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), R"(oauth2: "invalid_grant" "bad assertion")");
  endpoint.Trust(&other);
  // Same file and key as in the refused call: a failure is not cached. The refusal used no token
  // number, hence "jwt2".
  EXPECT_EQ(*Fixture::Get(*src), "Bearer jwt2");
  // One granted, one refused and one granted again; the refusal was not followed by a second
  // attempt.
  EXPECT_EQ(endpoint.requests().size(), 3u);

  std::filesystem::remove(file);
  // As with a secret file, a missing key file fails the call even though a token is cached.
  auto gone = Fixture::Get(*src);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "unable to read oauth2 client certificate key: unable to read file " + file +
                                        ": open " + file + ": No such file or directory");
}

// Failures found before the request is sent must be reported to the caller and leave the endpoint
// untouched.
TEST(OAuth2TokenSourceTest, JWTBearerFailsBeforeAskingWithAKeyThatCannotSign) {
  const TestKey ec(false);
  // No trusted key is needed, as no request is expected to arrive.
  AssertionEndpoint endpoint(nullptr);
  Fixture f;
  struct Case {
    OAuth2Options options;
    std::string want;
  };
  // The first two keys fail in signing. The third is a good key, but its endpoint parameter
  // clashes with the assertion field, which Token reports before it signs.
  Case cases[] = {
      {{.client_certificate_key = ec.pem()},
       "oauth2: cannot sign the assertion: could not sign the JWT with the private key (an RSA key is needed)"},
      {{.client_certificate_key = "not a key"},
       "oauth2: cannot sign the assertion: private key should be a PEM or plain PKCS1 or PKCS8"},
      {{.client_certificate_key = TestKey().pem(), .endpoint_params = {{"assertion", "forged"}}},
       R"(oauth2: cannot overwrite parameter "assertion")"},
  };
  for (Case& c : cases) {
    c.options.grant_type = std::string(kJWTBearerGrant);
    c.options.client_id = "collector";
    c.options.token_url = endpoint.url();
    auto src = f.Source(c.options);
    // Every caller that waited hears of the failure, and the next call tries again.
    for (int i = 0; i < 2; ++i) {
      // The second round would wait for ever if the failed signing had left fetching_ set, since
      // its callback would join a fetch that never ends.
      auto r = Fixture::Get(*src);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  EXPECT_TRUE(endpoint.requests().empty());
}

}  // namespace
}  // namespace quorv::http

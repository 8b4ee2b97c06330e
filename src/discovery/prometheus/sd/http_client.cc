#include "discovery/prometheus/sd/http_client.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/strconv/quote.h"
#include "core/http/client.h"
#include "core/http/headers.h"
#include "core/http/oauth2.h"
#include "core/http/server_name_route.h"
#include "discovery/engine_config.h"
#include "scrape/scrape_client.h"

namespace quorv::discovery::prometheus::sd {
namespace {

constexpr int kMaxRedirects = 10;
// Connecting, the TLS handshake included, never waits longer than this, whatever the request's own bound.
constexpr std::chrono::seconds kConnectTimeout{30};
// A token request with no other bound still ends.
constexpr std::chrono::hours kUnboundedTokenWait{1};

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "Get", "Post": how a failed request names its method, ahead of the quoted URL.
std::string Op(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// url with the password of its user information replaced by "***", for messages that may be logged.
std::string Redacted(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t authority = scheme_end + 3;
  const size_t end = std::min(url.find_first_of("/?#", authority), url.size());
  const size_t at = url.rfind('@', end - 1);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const size_t colon = url.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

Error URLError(std::string_view method, const std::string& url, Error cause) {
  return errors::WithMessage(std::move(cause), Op(method) + " " + strconv::Quote(Redacted(url)));
}

// Collects a body up to a bound; a longer one fails the transfer, and over() tells why.
class CappedConsumer final : public http::BodyConsumer {
 public:
  CappedConsumer(std::string* out, size_t limit) : out_(out), limit_(limit) {}
  // A redirect's body is not wanted: the next hop's is.
  bool OnHead(const http::Transfer& t) override { return !follow_redirects_ || !IsRedirect(t.status); }
  size_t OnData(std::string_view data) override {
    if (data.size() > limit_ - out_->size()) {
      over_ = true;
      return 0;
    }
    out_->append(data);
    return data.size();
  }
  bool over() const { return over_; }
  void set_follow_redirects(bool follow) { follow_redirects_ = follow; }

 private:
  std::string* out_;
  size_t limit_;
  bool over_ = false;
  bool follow_redirects_ = false;
};

// Sets when a started transfer has ended.
struct Completion {
  absl::Mutex mu;
  bool done ABSL_GUARDED_BY(mu) = false;

  void Set() {
    absl::MutexLock l(&mu);
    done = true;
  }
  void Wait() {
    absl::MutexLock l(&mu);
    mu.Await(absl::Condition(&done));
  }
};

// The response headers of the last response the handle read, in the order received.
std::vector<std::pair<std::string, std::string>> ResponseHeaders(CURL* e) {
  std::vector<std::pair<std::string, std::string>> out;
  curl_header* prev = nullptr;
  while (curl_header* h = curl_easy_nextheader(e, CURLH_HEADER, -1, prev)) {
    out.emplace_back(h->name, h->value);
    prev = h;
  }
  return out;
}

}  // namespace

std::string_view HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::EqualFold(k, name)) return v;
  }
  return {};
}

struct HTTPClient::State {
  scrape::HTTPClientConfig cfg;
  std::shared_ptr<http::Client> client;
  scrape::ProxySelector proxy;
  std::shared_ptr<curl_slist> proxy_connect_headers;  // sent on CONNECT only
  std::shared_ptr<http::OAuth2TokenSource> token_source;
};

HTTPClient::~HTTPClient() = default;

Result<std::shared_ptr<HTTPClient>> HTTPClient::New(const HTTPClientConfig& config, const DiscovererOptions& options) {
  auto state = std::make_unique<State>();
  state->cfg = ToEngineHTTPClient(config);
  const scrape::HTTPClientConfig& cfg = state->cfg;
  if (Error err = scrape::ValidateTLS(cfg.tls_config)) return Fail(err);
  if (cfg.oauth2) {
    if (Error err = scrape::ValidateTLS(cfg.oauth2->tls_config)) return Fail(err);
  }
  state->client = options.http_client;
  if (!state->client) {
    state->client =
        std::make_shared<http::Client>(http::ClientOptions{.thread_name = "quorv-sd", .max_idle_handles = 16});
  }
  state->proxy = scrape::ProxySelector::From(cfg.proxy);
  auto connect = scrape::ProxyConnectHeaders(cfg.proxy);
  if (!connect) return Fail(connect.error());
  state->proxy_connect_headers = std::move(*connect);
  if (cfg.oauth2) {
    auto opts = scrape::OAuth2TokenOptions(*cfg.oauth2, {});
    if (!opts) return Fail(opts.error());
    state->token_source = http::OAuth2TokenSource::New(state->client.get(), std::move(*opts));
  }
  std::shared_ptr<HTTPClient> c(new HTTPClient());
  c->state_ = std::move(state);
  return c;
}

// One request in flight, from its credentials through every redirect hop to its answer. It keeps itself alive
// through the callbacks it hands out; the client, whose state it uses, outlives it until done has run (its last
// reference may go on the libcurl client's thread, which must not be the one to end that client).
struct HTTPClient::Exchange : std::enable_shared_from_this<HTTPClient::Exchange> {
  const State* s = nullptr;
  core::Context ctx;
  HTTPRequest request;
  ResponseCallback done;
  std::string method;
  std::string url;
  std::string auth;  // the Authorization line, or empty
  std::vector<std::string> extra;
  std::vector<std::string> request_lines;
  std::string first_host;  // credentials stay with the host they were configured for
  int hop = 0;
  std::string received;
  std::optional<CappedConsumer> consumer;
  http::Transfer t;
  std::optional<core::ContextRegistration> cancel;

  void Failed(Error cause) { End(quorv::Fail(URLError(method, url, std::move(cause)))); }
  void End(Result<HTTPResponse> r) {
    cancel.reset();
    ResponseCallback d = std::move(done);
    d(std::move(r));
  }

  void Begin() {
    if (Error err = ctx.Err()) return Failed(err);
    const scrape::HTTPClientConfig& cfg = s->cfg;
    if (s->token_source) {
      auto wait_until = ctx.Deadline().value_or(std::chrono::steady_clock::now() + kUnboundedTokenWait);
      s->token_source->Token(ctx, wait_until, [self = shared_from_this()](Result<std::string> token) {
        if (!token) return self->Failed(token.error());
        auto line = scrape::HeaderLine("Authorization", *token);
        if (!line) return self->Failed(line.error());
        self->auth = std::move(*line);
        self->Headers();
      });
      return;
    }
    auto line = scrape::AuthLine(cfg);
    if (!line) return Failed(line.error());
    auth = std::move(*line);
    Headers();
  }

  void Headers() {
    auto lines = scrape::ExtraHeaderLines(s->cfg);
    if (!lines) return Failed(lines.error());
    extra = std::move(*lines);
    for (const auto& [name, value] : request.headers) {
      auto line = scrape::HeaderLine(name, value);
      if (!line) return Failed(line.error());
      request_lines.push_back(std::move(*line));
    }
    if (!auth.empty()) first_host = scrape::HostOf(url);
    Hop();
  }

  void Hop() {
    const scrape::HTTPClientConfig& cfg = s->cfg;
    std::string target = url;
    std::string host_header;
    std::string connect_to;
    if (auto route = http::RouteByServerName(url, cfg.tls_config.server_name)) {
      target = std::move(route->url);
      host_header = std::move(route->host);
      connect_to = std::move(route->connect_to);
    }
    std::vector<std::string> lines;
    if (!host_header.empty()) lines.push_back("Host: " + host_header);
    // curl adds no Accept-Encoding unless asked; an empty "Expect:" keeps it from waiting for 100-continue.
    lines.emplace_back("Expect:");
    if (!request.body.empty() && !request.content_type.empty()) {
      lines.push_back("Content-Type: " + request.content_type);
    }
    lines.insert(lines.end(), extra.begin(), extra.end());
    if (!auth.empty()) lines.push_back(auth);
    lines.insert(lines.end(), request_lines.begin(), request_lines.end());

    received.clear();
    consumer.emplace(&received, request.max_body);
    consumer->set_follow_redirects(cfg.follow_redirects);
    http::Client& client = *s->client;
    client.Acquire(t, 0);
    http::EasyHandle& h = *t.handle();
    h.Reset();
    CURL* e = h.easy;
    h.SetHeaders(lines);
    h.SetConnectTo(connect_to);
    t.consumer = &*consumer;
    curl_easy_setopt(e, CURLOPT_URL, target.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     static_cast<long>(cfg.enable_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    scrape::ApplyTLS(e, cfg.tls_config);
    const std::string proxy = request.unix_socket.empty() ? s->proxy.For(url) : std::string();
    scrape::ApplyProxy(e, proxy);
    if (!request.unix_socket.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
    // Headers for the proxy go with a tunnel's CONNECT, which only an https request through a proxy opens.
    const bool tunnel = !proxy.empty() && target.starts_with("https:");
    curl_easy_setopt(e, CURLOPT_PROXYHEADER, tunnel ? s->proxy_connect_headers.get() : nullptr);
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    auto connect_bound = std::chrono::milliseconds(kConnectTimeout);
    long total_ms = 0;
    if (auto left = ctx.Remaining()) {
      auto ms = std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(*left).count());
      total_ms = static_cast<long>(ms);
      connect_bound = std::min(connect_bound, std::chrono::milliseconds(ms));
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_bound.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, total_ms);
    t.ResetResponse();

    const uint64_t generation = t.generation() + 1;
    // The cancellation may still run on another thread after the exchange has ended: it holds it weakly.
    std::weak_ptr<Exchange> weak = weak_from_this();
    cancel.reset();
    cancel.emplace(ctx, [weak, generation] {
      if (auto self = weak.lock()) self->s->client->Cancel(&self->t, generation);
    });
    client.Start(&t, [self = shared_from_this()] { self->HopEnded(); });
    // A cancellation between the registration and the start may have missed the exchange.
    if (ctx.Cancelled()) client.Cancel(&t, generation);
  }

  void HopEnded() {
    const scrape::HTTPClientConfig& cfg = s->cfg;
    http::Client& client = *s->client;
    CURL* e = t.easy();
    const CURLcode rc = t.code;
    const long status = t.status;
    const std::string message = t.error_message();
    const std::string location = http::RedirectLocation(t);
    std::vector<std::pair<std::string, std::string>> headers;
    if (rc == CURLE_OK) headers = ResponseHeaders(e);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    t.handle()->SetConnectTo({});
    client.Release(t);

    if (consumer->over()) return Failed(errors::Errorf("response body exceeds {} bytes", request.max_body));
    if (rc != CURLE_OK) {
      if (t.canceled || rc == CURLE_ABORTED_BY_CALLBACK) return Failed(ctx.Err() ? ctx.Err() : core::ErrCanceled());
      if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Done()) return Failed(core::ErrDeadlineExceeded());
      return Failed(errors::Plain(!message.empty() ? message : std::string(curl_easy_strerror(rc))));
    }
    if (cfg.follow_redirects && !location.empty()) {
      if (hop + 1 >= kMaxRedirects)
        return End(quorv::Fail(URLError(method, location, errors::Plain("stopped after 10 redirects"))));
      if (!auth.empty() && scrape::HostOf(location) != first_host) {
        return End(quorv::Fail(
            URLError(method, location,
                     errors::Plain("cross-host redirects are not allowed when authentication is configured"))));
      }
      // As browsers do: a 301, 302 or 303 answer to anything but GET or HEAD is followed with a GET without body.
      if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        request.body.clear();
        request.content_type.clear();
      }
      url = location;
      ++hop;
      return Hop();
    }
    HTTPResponse out;
    out.status = status;
    out.headers = std::move(headers);
    out.body = std::move(received);
    End(std::move(out));
  }
};

void HTTPClient::Start(const core::Context& parent, HTTPRequest request, ResponseCallback done) {
  auto ex = std::make_shared<Exchange>();
  ex->s = state_.get();
  ex->ctx = request.timeout > std::chrono::nanoseconds::zero() ? parent.WithTimeout(request.timeout) : parent;
  ex->method = request.method.empty() ? "GET" : request.method;
  ex->url = request.url;
  ex->request = std::move(request);
  ex->done = std::move(done);
  ex->Begin();
}

Result<HTTPResponse> HTTPClient::Do(const core::Context& ctx, const HTTPRequest& request) {
  std::optional<Result<HTTPResponse>> out;
  Completion ended;
  Start(ctx, request, [&out, &ended](Result<HTTPResponse> r) {
    out = std::move(r);
    ended.Set();
  });
  ended.Wait();
  return std::move(*out);
}

}  // namespace quorv::discovery::prometheus::sd

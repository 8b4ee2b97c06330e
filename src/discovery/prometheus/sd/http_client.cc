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

Result<HTTPResponse> HTTPClient::Do(const core::Context& parent, const HTTPRequest& request) {
  const State& s = *state_;
  const scrape::HTTPClientConfig& cfg = s.cfg;
  core::Context ctx = request.timeout > std::chrono::nanoseconds::zero() ? parent.WithTimeout(request.timeout) : parent;
  std::string method = request.method.empty() ? "GET" : request.method;
  std::string url = request.url;
  if (Error err = ctx.Err()) return Fail(URLError(method, url, err));
  const auto deadline = ctx.Deadline();

  // The Authorization line: an OAuth 2 token, or the configured credentials with their files read now.
  std::string auth;
  if (s.token_source) {
    auto wait_until = deadline.value_or(std::chrono::steady_clock::now() + kUnboundedTokenWait);
    std::optional<Result<std::string>> token;
    Completion got;
    s.token_source->Token(ctx, wait_until, [&token, &got](Result<std::string> t) {
      token = std::move(t);
      got.Set();
    });
    got.Wait();
    if (!*token) return Fail(URLError(method, url, token->error()));
    auto line = scrape::HeaderLine("Authorization", **token);
    if (!line) return Fail(URLError(method, url, line.error()));
    auth = std::move(*line);
  } else {
    auto line = scrape::AuthLine(cfg);
    if (!line) return Fail(URLError(method, url, line.error()));
    auth = std::move(*line);
  }
  auto extra = scrape::ExtraHeaderLines(cfg);
  if (!extra) return Fail(URLError(method, url, extra.error()));
  std::vector<std::string> request_lines;
  for (const auto& [name, value] : request.headers) {
    auto line = scrape::HeaderLine(name, value);
    if (!line) return Fail(URLError(method, url, line.error()));
    request_lines.push_back(std::move(*line));
  }

  // Credentials stay with the host they were configured for.
  const bool has_auth = !auth.empty();
  const std::string first_host = has_auth ? scrape::HostOf(url) : std::string();
  std::string body = request.body;
  std::string content_type = request.content_type;

  http::Client& client = *s.client;
  HTTPResponse out;
  for (int hop = 0;; ++hop) {
    std::string target = url;
    std::string host_header;
    std::string connect_to;
    if (auto route = scrape::RouteByServerName(url, cfg.tls_config.server_name)) {
      target = std::move(route->url);
      host_header = std::move(route->host);
      connect_to = std::move(route->connect_to);
    }
    std::vector<std::string> lines;
    if (!host_header.empty()) lines.push_back("Host: " + host_header);
    // curl adds no Accept-Encoding unless asked; an empty "Expect:" keeps it from waiting for 100-continue.
    lines.emplace_back("Expect:");
    if (!body.empty() && !content_type.empty()) lines.push_back("Content-Type: " + content_type);
    lines.insert(lines.end(), extra->begin(), extra->end());
    if (!auth.empty()) lines.push_back(auth);
    lines.insert(lines.end(), request_lines.begin(), request_lines.end());

    std::string received;
    CappedConsumer consumer(&received, request.max_body);
    consumer.set_follow_redirects(cfg.follow_redirects);
    http::Transfer t;
    client.Acquire(t, 0);
    http::EasyHandle& h = *t.handle();
    h.Reset();
    CURL* e = h.easy;
    h.SetHeaders(lines);
    h.SetConnectTo(connect_to);
    t.consumer = &consumer;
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
    const std::string proxy = s.proxy.For(url);
    scrape::ApplyProxy(e, proxy);
    // Headers for the proxy go with a tunnel's CONNECT, which only an https request through a proxy opens.
    const bool tunnel = !proxy.empty() && target.starts_with("https:");
    curl_easy_setopt(e, CURLOPT_PROXYHEADER, tunnel ? s.proxy_connect_headers.get() : nullptr);
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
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
    Completion ended;
    {
      core::ContextRegistration cancel(ctx, [&client, &t, generation] { client.Cancel(&t, generation); });
      client.Start(&t, [&ended] { ended.Set(); });
      // A cancellation between the registration and the start may have missed the exchange.
      if (ctx.Cancelled()) client.Cancel(&t, generation);
      ended.Wait();
    }

    const CURLcode rc = t.code;
    const long status = t.status;
    const std::string message = t.error_message();
    const std::string location = http::RedirectLocation(t);
    std::vector<std::pair<std::string, std::string>> headers;
    if (rc == CURLE_OK) headers = ResponseHeaders(e);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    h.SetConnectTo({});
    client.Release(t);

    if (consumer.over()) {
      return Fail(URLError(method, url, errors::Errorf("response body exceeds {} bytes", request.max_body)));
    }
    if (rc != CURLE_OK) {
      Error cause;
      if (t.canceled || rc == CURLE_ABORTED_BY_CALLBACK) {
        cause = ctx.Err() ? ctx.Err() : core::ErrCanceled();
      } else if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Done()) {
        cause = core::ErrDeadlineExceeded();
      } else {
        cause = errors::Plain(!message.empty() ? message : std::string(curl_easy_strerror(rc)));
      }
      return Fail(URLError(method, url, cause));
    }
    if (cfg.follow_redirects && !location.empty()) {
      if (hop + 1 >= kMaxRedirects)
        return Fail(URLError(method, location, errors::Plain("stopped after 10 redirects")));
      if (has_auth && scrape::HostOf(location) != first_host) {
        return Fail(URLError(method, location,
                             errors::Plain("cross-host redirects are not allowed when authentication is configured")));
      }
      // As browsers do: a 301, 302 or 303 answer to anything but GET or HEAD is followed with a GET without body.
      if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        body.clear();
        content_type.clear();
      }
      url = location;
      continue;
    }
    out.status = status;
    out.headers = std::move(headers);
    out.body = std::move(received);
    return out;
  }
}

}  // namespace quorv::discovery::prometheus::sd

#include "scrape/scrape_client.h"

#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "scrape/errors.h"

namespace quorv::scrape {
namespace asio = boost::asio;
namespace {

constexpr int kMaxRedirects = 10;

Result<std::string> ReadFileTrimmed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::Errorf("unable to read file {}", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// host[:port] of a URL as written, for the cross-host redirect check.
std::string HostOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) out = host;
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) out += std::string(":") + port;
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// An https URL whose TLS server name is set apart from its host: the request goes to the server name (SNI and
// certificate check), the connection to the URL's host and port, and the Host header keeps the URL's host.
struct ServerNameRoute {
  std::string url;
  std::string connect_to;  // "name:port:host:port"
  std::string host;        // the Host header
};

std::optional<ServerNameRoute> RouteByServerName(const std::string& url, const std::string& server_name) {
  if (server_name.empty()) return std::nullopt;
  CURLU* u = curl_url();
  std::optional<ServerNameRoute> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  char* written_port = nullptr;
  char* rewritten = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string_view(scheme) == "https" &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string host_header = host;
    if (curl_url_get(u, CURLUPART_PORT, &written_port, 0) == CURLUE_OK) host_header += std::string(":") + written_port;
    if (curl_url_set(u, CURLUPART_HOST, server_name.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &rewritten, 0) == CURLUE_OK) {
      out = ServerNameRoute{.url = rewritten,
                            .connect_to = server_name + ":" + port + ":" + host + ":" + port,
                            .host = std::move(host_header)};
    }
  }
  for (char* p : {scheme, host, port, written_port, rewritten}) curl_free(p);
  curl_url_cleanup(u);
  return out;
}

// Starts one hop of the exchange and waits for the head of a 200 answer or for the end of the transfer, whichever
// comes first; the coroutine goes on on its own executor. The cancellation stays registered while the body streams.
asio::awaitable<void> StartHop(FetchRuntime& rt, Transfer& t, ReadAhead& body, const Context& ctx) {
  body.Begin(&rt, &t);
  t.consumer = &body;
  // Only this coroutine starts t, so the exchange about to start is the next generation; registering before the
  // start means no cancellation can fall between the two.
  const uint64_t generation = t.generation() + 1;
  body.cancel_registration = ctx.Register([&rt, &t, generation] { rt.Cancel(&t, generation); });
  rt.Start(&t, [&body] { body.OnEnd(); });
  for (;;) {
    const uint64_t seen = body.events();
    if (body.head() || body.ended()) break;
    co_await body.Changed(seen);
  }
}

}  // namespace

std::string FormatTimeoutSeconds(std::chrono::nanoseconds timeout) {
  const double seconds = std::chrono::duration<double>(timeout).count();
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), seconds, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

Result<std::shared_ptr<ScrapeClient>> ScrapeClient::New(const HTTPClientConfig& cfg, std::string_view job_name,
                                                        ScrapeClientOptions options,
                                                        std::shared_ptr<FetchRuntime> runtime) {
  if (cfg.oauth2) return Fail(errors::New("oauth2 authentication is not supported by the scrape client"));
  int auth_kinds = (cfg.basic_auth ? 1 : 0) + (cfg.authorization ? 1 : 0) +
                   ((!cfg.bearer_token.empty() || !cfg.bearer_token_file.empty()) ? 1 : 0);
  if (auth_kinds > 1) {
    return Fail(errors::New("at most one of basic_auth, authorization and bearer_token may be configured"));
  }
  if (!cfg.bearer_token.empty() && !cfg.bearer_token_file.empty()) {
    return Fail(errors::New("at most one of bearer_token and bearer_token_file must be configured"));
  }
  if (cfg.authorization && cfg.authorization->type == "Basic") {
    return Fail(errors::New("authorization type cannot be set to \"basic\", use \"basic_auth\" instead"));
  }
  const auto& tls = cfg.tls_config;
  for (const std::string* f : {&tls.ca_file, &tls.cert_file, &tls.key_file}) {
    if (!f->empty() && !std::ifstream(*f)) return Fail(errors::Errorf("unable to read file {}", *f));
  }
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    return Fail(errors::New("client cert file and client key file must both be configured"));
  }
  if (!tls.min_version.empty() && tls.min_version != "TLS10" && tls.min_version != "TLS11" &&
      tls.min_version != "TLS12" && tls.min_version != "TLS13") {
    return Fail(errors::Errorf("unknown TLS version: {}", tls.min_version));
  }
  return std::shared_ptr<ScrapeClient>(
      new ScrapeClient(cfg, std::string(job_name), std::move(options), std::move(runtime)));
}

ScrapeClient::ScrapeClient(HTTPClientConfig cfg, std::string job_name, ScrapeClientOptions options,
                           std::shared_ptr<FetchRuntime> runtime)
    : cfg_(std::move(cfg)),
      job_name_(std::move(job_name)),
      options_(std::move(options)),
      runtime_(std::move(runtime)),
      id_(http::Client::NextUserId()),
      auth_from_file_(
          (cfg_.basic_auth && (!cfg_.basic_auth->username_file.empty() || !cfg_.basic_auth->password_file.empty())) ||
          (!cfg_.basic_auth && cfg_.authorization && !cfg_.authorization->credentials_file.empty()) ||
          (!cfg_.basic_auth && !cfg_.authorization && !cfg_.bearer_token_file.empty())) {
  if (!auth_from_file_) {
    // Reads no file, so it cannot fail.
    if (auto line = AuthLine()) fixed_auth_line_ = std::move(*line);
  }
}

Result<std::string> ScrapeClient::AuthLine() const {
  if (cfg_.basic_auth) {
    std::string user = cfg_.basic_auth->username;
    if (!cfg_.basic_auth->username_file.empty()) {
      auto u = ReadFileTrimmed(cfg_.basic_auth->username_file);
      if (!u) return Fail(errors::WithMessage(u.error(), "unable to read basic auth username file"));
      user = *u;
    }
    std::string pass = cfg_.basic_auth->password.Reveal();
    if (!cfg_.basic_auth->password_file.empty()) {
      auto p = ReadFileTrimmed(cfg_.basic_auth->password_file);
      if (!p) return Fail(errors::WithMessage(p.error(), "unable to read basic auth password file"));
      pass = *p;
    }
    return "Authorization: Basic " + Base64(user + ":" + pass);
  }
  if (cfg_.authorization) {
    std::string type = cfg_.authorization->type.empty() ? "Bearer" : cfg_.authorization->type;
    std::string creds = cfg_.authorization->credentials.Reveal();
    if (!cfg_.authorization->credentials_file.empty()) {
      auto c = ReadFileTrimmed(cfg_.authorization->credentials_file);
      if (!c) return Fail(errors::WithMessage(c.error(), "unable to read authorization credentials file"));
      creds = *c;
    }
    return "Authorization: " + type + " " + creds;
  }
  if (!cfg_.bearer_token.empty() || !cfg_.bearer_token_file.empty()) {
    std::string token = cfg_.bearer_token.Reveal();
    if (!cfg_.bearer_token_file.empty()) {
      // Read at every request, so that a rotated token is picked up.
      auto tok = ReadFileTrimmed(cfg_.bearer_token_file);
      if (!tok) return Fail(errors::WithMessage(tok.error(), "unable to read bearer token file"));
      token = *tok;
    }
    return "Authorization: Bearer " + token;
  }
  return std::string();
}

std::vector<std::string> ScrapeClient::BuildHeaderLines(const FetchRequest& req, std::string auth_line,
                                                        const std::string& host) const {
  std::vector<std::string> lines;
  lines.reserve(7 + cfg_.http_headers.size());
  if (!host.empty()) lines.push_back("Host: " + host);
  lines.push_back(std::string("Accept: ").append(req.accept));
  lines.push_back(req.enable_compression ? "Accept-Encoding: gzip" : "Accept-Encoding: identity");
  lines.push_back("X-Prometheus-Scrape-Timeout-Seconds: " + FormatTimeoutSeconds(req.scrape_timeout));
  // curl adds none of these on its own; an empty "Expect:" keeps it from ever asking for 100-continue.
  lines.push_back("Expect:");
  for (const auto& [name, header] : cfg_.http_headers) {
    for (const auto& v : header.values) lines.push_back(name + ": " + v);
  }
  if (!auth_line.empty()) lines.push_back(std::move(auth_line));
  return lines;
}

Result<std::vector<std::string>> ScrapeClient::HeaderLines(const FetchRequest& req) const {
  auto auth = AuthLine();
  if (!auth) return Fail(auth.error());
  return BuildHeaderLines(req, std::move(*auth));
}

void ScrapeClient::ApplyFixedOptions(EasyHandle& h) const {
  h.Reset();
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // Redirects are followed here, one hop at a time, so the policy can look at every hop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(
      e, CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options_.idle_conn_timeout).count()));
  // The body is decoded by the scrape itself: no Accept-Encoding handling by the transport.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // No proxy from the environment: a job uses a proxy only when it names one. Without a proxy the no-proxy list
  // has nothing to exempt, and naming an empty one spares libcurl reading it from the environment per transfer.
  const auto& proxy = cfg_.proxy;
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.proxy_url.c_str());
  const char* no_proxy = proxy.no_proxy.empty() ? nullptr : proxy.no_proxy.c_str();
  if (proxy.proxy_url.empty()) no_proxy = "";
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy);
  const auto& tls = cfg_.tls_config;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, tls.insecure_skip_verify ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, tls.insecure_skip_verify ? 0L : 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, tls.ca_file.empty() ? nullptr : tls.ca_file.c_str());
  if (!tls.ca.empty()) {
    curl_blob blob{const_cast<char*>(tls.ca.data()), tls.ca.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(e, CURLOPT_SSLCERT, tls.cert_file.empty() ? nullptr : tls.cert_file.c_str());
  curl_easy_setopt(e, CURLOPT_SSLKEY, tls.key_file.empty() ? nullptr : tls.key_file.c_str());
  long version = CURL_SSLVERSION_DEFAULT;
  if (tls.min_version == "TLS10") version = CURL_SSLVERSION_TLSv1_0;
  if (tls.min_version == "TLS11") version = CURL_SSLVERSION_TLSv1_1;
  if (tls.min_version == "TLS12") version = CURL_SSLVERSION_TLSv1_2;
  if (tls.min_version == "TLS13") version = CURL_SSLVERSION_TLSv1_3;
  curl_easy_setopt(e, CURLOPT_SSLVERSION, version);
  // The TLS handshake is part of connecting.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  h.configured_for = id_;
}

Error ScrapeClient::Prepare(Transfer& t, std::string_view url, const FetchRequest& req) const {
  EasyHandle& h = *t.handle();
  if (h.configured_for != id_) ApplyFixedOptions(h);
  CURL* e = h.easy;
  std::string u(url);
  std::string host;
  if (auto route = RouteByServerName(u, cfg_.tls_config.server_name)) {
    u = std::move(route->url);
    host = std::move(route->host);
    h.SetConnectTo(route->connect_to);
  } else {
    h.SetConnectTo({});
  }
  curl_easy_setopt(e, CURLOPT_URL, u.c_str());
  auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline - std::chrono::steady_clock::now()).count();
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(remaining, 1)));
  std::string auth;
  if (auth_from_file_) {
    auto line = AuthLine();
    if (!line) return line.error();
    auth = std::move(*line);
  }
  // The header list is rebuilt only when something it is made of changed since the handle's last request.
  std::string key;
  key.reserve(req.accept.size() + auth.size() + host.size() + 32);
  key.append(req.accept).append(1, '\n').append(req.enable_compression ? "1" : "0");
  key.append(std::to_string(req.scrape_timeout.count())).append(1, '\n').append(auth).append(1, '\n').append(host);
  if (h.headers == nullptr || h.header_key != key) {
    h.SetHeaders(BuildHeaderLines(req, auth_from_file_ ? auth : fixed_auth_line_, host));
    h.header_key = std::move(key);
  }
  t.ResetResponse();
  return {};
}

asio::awaitable<Error> ScrapeClient::Get(Transfer& t, ReadAhead& body, const FetchRequest& req,
                                         const Context& ctx) const {
  // The handle is held for the whole exchange, redirects and the streaming body included, until End.
  runtime_->Acquire(t, id_);
  std::string url(req.url);
  const http::RedirectPolicy follow = RedirectPolicy(url);
  body.url = url;
  for (int hop = 0;; ++hop) {
    if (Error err = Prepare(t, url, req)) {
      co_return errors::NoTrace(Error(std::make_shared<URLError>("GET", url, err)));
    }
    if (std::chrono::steady_clock::now() >= req.deadline) {
      co_return errors::NoTrace(Error(std::make_shared<URLError>("GET", url, ErrDeadlineExceeded())));
    }
    co_await StartHop(*runtime_, t, body, ctx);
    // The body of a 200 answer is read as it arrives; a transfer that fails on the way shows in its reading.
    if (body.head()) co_return Error();
    ctx.Unregister(std::exchange(body.cancel_registration, 0));
    if (Error err = TransferError(t, url)) co_return err;
    if (follow) {
      if (std::string next = http::RedirectLocation(t); !next.empty()) {
        if (Error stop = follow(next, hop + 1)) {
          co_return errors::NoTrace(Error(std::make_shared<URLError>("GET", next, stop)));
        }
        url = std::move(next);
        body.url = url;
        continue;
      }
    }
    if (t.status != 200) co_return errors::NoTrace(NewHTTPStatusErr(static_cast<int>(t.status)));
    co_return Error();
  }
}

http::RedirectPolicy ScrapeClient::RedirectPolicy(const std::string& first_url) const {
  if (!cfg_.follow_redirects) return nullptr;
  // Credentials stay with the host they were configured for.
  std::string first_host = cfg_.HasAuthentication() ? HostOf(first_url) : std::string();
  return [first_host = std::move(first_host)](const std::string& next, int hop) -> Error {
    if (hop > kMaxRedirects) return errors::Plain("stopped after 10 redirects");
    if (!first_host.empty() && HostOf(next) != first_host) {
      return errors::Plain("cross-host redirects are not allowed when authentication is configured");
    }
    return Error();
  };
}

Error ScrapeClient::TransferError(const Transfer& t, const std::string& url) {
  if (t.canceled) return errors::NoTrace(Error(std::make_shared<URLError>("GET", url, ErrCanceled())));
  if (t.code == CURLE_OPERATION_TIMEDOUT) {
    return errors::NoTrace(Error(std::make_shared<URLError>("GET", url, ErrDeadlineExceeded())));
  }
  // Reading past the discard limit of an answer other than 200 gives the connection up, nothing more.
  if (t.code != CURLE_OK && !(t.code == CURLE_WRITE_ERROR && t.status != 200 && t.status != 0)) {
    std::string msg = t.error_message()[0] != '\0' ? std::string(t.error_message()) : curl_easy_strerror(t.code);
    return errors::NoTrace(
        Error(std::make_shared<URLError>("GET", url, Error(std::make_shared<NetworkError>(msg, false)))));
  }
  return Error();
}

asio::awaitable<void> ScrapeClient::End(Transfer& t, ReadAhead& body, const Context& ctx) const {
  if (t.handle() == nullptr) co_return;
  if (body.cancel_registration != 0) {
    if (!body.ended()) runtime_->Cancel(&t, t.generation());
    for (;;) {
      const uint64_t seen = body.events();
      if (body.ended()) break;
      co_await body.Changed(seen);
    }
    ctx.Unregister(std::exchange(body.cancel_registration, 0));
  }
  t.consumer = nullptr;
  runtime_->Release(t);
}

}  // namespace quorv::scrape

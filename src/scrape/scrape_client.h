#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/http/oauth2.h"
#include "scrape/body_buffers.h"
#include "scrape/context.h"
#include "scrape/fetch_runtime.h"
#include "scrape/http_client_config.h"

// The HTTP client of one scrape pool: its job's authentication, TLS, proxy and redirect settings applied to
// the requests of every loop of the pool, which all share the manager's fetch runtime.
namespace quorv::scrape {

struct ScrapeClientOptions {
  std::string user_agent;  // replaces whatever User-Agent a request was built with
  std::chrono::nanoseconds idle_conn_timeout{std::chrono::seconds(90)};
};

// One GET of a scrape pass.
struct FetchRequest {
  std::string_view url;
  std::string_view accept;
  bool enable_compression = true;
  std::chrono::nanoseconds scrape_timeout{0};  // for the timeout header
  std::chrono::steady_clock::time_point deadline{};
};

// Which proxy a request goes through: the configured one, the environment's (read when built), or none; the no-proxy
// list exempts hosts, domains with their subdomains, IPs and networks, each optionally with a port. Loopback hosts
// are never proxied once a no-proxy list is in play.
class ProxySelector {
 public:
  // The environment is read here: HTTP_PROXY, HTTPS_PROXY, NO_PROXY, each also in lower case.
  static ProxySelector From(const ProxyConfig& cfg);

  // The proxy URL for a request to url; empty for a direct connection.
  std::string For(std::string_view url) const;
  // Whether For may differ from request to request; else it is the same for every URL of one scheme.
  bool per_request() const { return matching_; }
  bool any() const { return !http_.empty() || !https_.empty(); }

 private:
  struct Entry {
    std::string host;  // a domain with a leading '.', or an IP's text
    std::string port;  // empty for any port
    bool match_host = false;
    bool is_ip = false;
    int cidr_bits = -1;  // >= 0 for a network
    std::array<unsigned char, 16> ip{};
    bool v6 = false;
  };
  bool UseProxy(const std::string& host, const std::string& port) const;

  std::string http_;
  std::string https_;
  bool matching_ = false;  // with a no-proxy list (possibly empty) and the loopback rule
  bool all_direct_ = false;
  std::vector<Entry> entries_;
};

class ScrapeClient {
 public:
  ~ScrapeClient();

  // Fails when the settings cannot be used (an unreadable CA file, an unsupported option).
  static Result<std::shared_ptr<ScrapeClient>> New(const HTTPClientConfig& cfg, std::string_view job_name,
                                                   ScrapeClientOptions options, std::shared_ptr<FetchRuntime> runtime);

  // Sends the request with t, following redirects as configured. Returns once the head of a 200 answer has
  // arrived (status, content type and encoding are on t): its body then streams into body while the exchange goes
  // on, and a transfer that fails later shows as BodyError once the body has ended. Any failure before is returned:
  // a transport error (URLError), a status other than 200 (HTTPStatusErr), each marked to carry no stack trace.
  // ctx cancels the exchange. End must follow, whatever this returned.
  boost::asio::awaitable<Error> Get(Transfer& t, ReadAhead& body, const FetchRequest& req, const Context& ctx) const;
  // Ends the exchange of Get: cancels what is left of the body when it has not ended (the parser stopped early),
  // waits for the transfer, and gives the handle back.
  boost::asio::awaitable<void> End(Transfer& t, ReadAhead& body, const Context& ctx) const;
  // The failure of a streamed body's transfer, once it has ended; none when the body arrived whole.
  static Error BodyError(const Transfer& t, const ReadAhead& body) { return TransferError(t, body.url); }

  const std::string& user_agent() const { return options_.user_agent; }
  std::chrono::nanoseconds idle_conn_timeout() const { return options_.idle_conn_timeout; }
  const HTTPClientConfig& config() const { return cfg_; }
  const std::shared_ptr<FetchRuntime>& runtime() const { return runtime_; }

  // The request's header lines for a pass, without the OAuth 2 token (exposed for tests).
  Result<std::vector<std::string>> HeaderLines(const FetchRequest& req) const;

  // Closes the connections that no request of this client uses now; a later request opens new ones.
  void CloseIdleConnections() const;

 private:
  // oauth2 holds the token source's options, built and checked by New, when the job uses OAuth 2.
  ScrapeClient(HTTPClientConfig cfg, std::string job_name, ScrapeClientOptions options,
               std::shared_ptr<FetchRuntime> runtime, std::optional<http::OAuth2Options> oauth2);

  static Error TransferError(const Transfer& t, const std::string& url);
  // The job's redirect rules for an exchange that began at first_url; none when redirects are not followed.
  http::RedirectPolicy RedirectPolicy(const std::string& first_url) const;
  // oauth_line is the Authorization line of the OAuth 2 token, when there is one.
  Error Prepare(Transfer& t, const std::string& url, const FetchRequest& req, const std::string& oauth_line) const;
  // Sets the options that are the same for every request of this client, once per handle.
  void ApplyFixedOptions(EasyHandle& h) const;
  // The Authorization line ("" for none), reading the credential files that are configured.
  Result<std::string> AuthLine() const;
  // The lines of http_headers, reading the header files that are configured.
  Result<std::vector<std::string>> ExtraHeaderLines() const;
  std::vector<std::string> BuildHeaderLines(const FetchRequest& req, std::string auth_line,
                                            const std::vector<std::string>& extra, const std::string& host = {}) const;

  HTTPClientConfig cfg_;
  std::string job_name_;
  ScrapeClientOptions options_;
  std::shared_ptr<FetchRuntime> runtime_;
  const uint64_t id_;  // tells the handles this client has set up from those of other clients
  // Whether the Authorization line depends on a file read at every request.
  const bool auth_from_file_;
  std::string fixed_auth_line_;  // the line when it does not
  Error static_error_;           // a configured value that no request can carry
  const bool headers_from_file_;
  std::vector<std::string> fixed_extra_lines_;  // the http_headers lines when no file is read
  ProxySelector proxy_;
  std::shared_ptr<curl_slist> proxy_connect_headers_;  // sent on CONNECT only
  std::shared_ptr<http::OAuth2TokenSource> token_source_;
  // The client's own connections, so that a reload or stop can close them without touching other pools'.
  mutable absl::Mutex cache_mu_;
  mutable CURLSH* connection_cache_ ABSL_GUARDED_BY(cache_mu_) = nullptr;
};

// Pieces of the client that other HTTP clients built from a job's settings reuse.

// A credential file's content, read now, white space around it dropped.
Result<std::string> ReadFileTrimmed(const std::string& path);
// "name: value", or an error naming the header (never the value) when the value would end the line early.
Result<std::string> HeaderLine(std::string_view name, std::string_view value);
// The files exist, a certificate comes with its key, the versions are known and in order.
Error ValidateTLS(const TLSConfig& tls);
// Sets tls's trust, client certificate and protocol versions on a handle.
void ApplyTLS(CURL* e, const TLSConfig& tls);
// Sets the proxy a request goes through (empty: direct), never taken from the environment by libcurl.
void ApplyProxy(CURL* e, const std::string& proxy);
// The Authorization line of the configured credentials ("" for none), reading their files now.
Result<std::string> AuthLine(const HTTPClientConfig& cfg);
// The lines of http_headers, reading their files now.
Result<std::vector<std::string>> ExtraHeaderLines(const HTTPClientConfig& cfg);
// The CONNECT header lines of proxy_connect_header (none when it is empty), each value checked as HeaderLine does.
Result<std::shared_ptr<curl_slist>> ProxyConnectHeaders(const ProxyConfig& p);
// The token source options of oauth2 settings: the token request goes through their own TLS settings and proxy.
Result<http::OAuth2Options> OAuth2TokenOptions(const OAuth2& o, std::string user_agent);
// host[:port] of a URL as written.
std::string HostOf(const std::string& url);

// The scrape timeout as the header carries it: seconds, the shortest decimal that reads back exactly.
std::string FormatTimeoutSeconds(std::chrono::nanoseconds timeout);

}  // namespace quorv::scrape

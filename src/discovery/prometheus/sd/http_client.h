#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "core/context.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/discoverer.h"

namespace quorv::discovery::prometheus::sd {

// Largest response body a discovery source may send unless a request asks for less; a longer one fails the
// request ("response body exceeds %d bytes"), so a misbehaving source cannot exhaust memory.
inline constexpr size_t kMaxResponseBody = 64 << 20;

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::string body;  // sent when not empty, with content_type
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers, after the configured ones
  std::chrono::nanoseconds timeout{0};                       // whole request; zero: bounded by ctx alone
  size_t max_body = kMaxResponseBody;
  // When set, the request goes over this unix socket, whatever the URL's host (which then only fills the Host
  // header), and no proxy applies.
  std::string unix_socket;
};

struct HTTPResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names as sent
  std::string body;

  // The first value of a header, its name compared without case; empty when absent.
  std::string_view Header(std::string_view name) const;
};

// The HTTP client of one discoverer: the inline HTTP client settings of its configuration (basic auth,
// authorization with credentials files re-read, OAuth 2, TLS, proxy, extra headers, redirects) applied to every
// request, over the process's libcurl client. Requests block the calling thread until the answer is read, the
// timeout passes or ctx ends. A transport failure, a cancelled request and an over-long body are errors; any
// status is a response. Thread-safe.
class HTTPClient {
 public:
  // Fails when the settings cannot be used (an unreadable CA file, a bad client certificate).
  static Result<std::shared_ptr<HTTPClient>> New(const HTTPClientConfig& config, const DiscovererOptions& options);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  Result<HTTPResponse> Do(const core::Context& ctx, const HTTPRequest& request);

  using ResponseCallback = std::function<void(Result<HTTPResponse>)>;
  // Do without waiting: returns at once and calls done once with what Do would return, on the libcurl client's
  // thread (on the caller's, for a request that ends before it is sent). done must not block for long. This client
  // must outlive the request until done has been called.
  void Start(const core::Context& ctx, HTTPRequest request, ResponseCallback done);

 private:
  HTTPClient() = default;
  struct State;
  struct Exchange;
  std::unique_ptr<const State> state_;
};

}  // namespace quorv::discovery::prometheus::sd

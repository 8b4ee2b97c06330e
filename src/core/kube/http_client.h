#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "core/config/secret.h"
#include "core/context.h"

namespace quorv::http {
class Client;
}

// The HTTP side of Kubernetes access: requests to the API server and to the kubelet carry the credentials and
// trust settings of one endpoint, and run on the process's libcurl client. Bodies stream to a consumer (a watch is
// an endless body), or are collected up to a bound.
namespace quorv::kube {

// Server trust and the client's own certificate. A *_data field (PEM) wins over its file.
struct TLSConfig {
  std::string ca_file;
  std::string ca_data;
  std::string cert_file;
  std::string cert_data;
  std::string key_file;
  config::Secret key_data;
  // The name the server certificate is checked against instead of the URL's host.
  std::string server_name;
  bool insecure_skip_verify = false;
};

// A bearer token that may change while the process runs: a fixed text, or a file re-read when the copy is older
// than a minute (a failed read keeps the last good copy), and at once after the server refused it.
class TokenSource {
 public:
  static constexpr std::chrono::seconds kRereadAfter{60};

  static std::shared_ptr<TokenSource> Static(config::Secret token);
  static std::shared_ptr<TokenSource> File(std::string path);

  // The token to send now; an error only when no copy was ever read.
  Result<config::Secret> Token();
  // The server answered 401: the next Token re-reads the file.
  void Invalidate();
  const std::string& path() const { return path_; }

 private:
  TokenSource() = default;
  std::string path_;  // empty for a fixed token
  absl::Mutex mu_;
  config::Secret token_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point read_at_ ABSL_GUARDED_BY(mu_);
  bool have_ ABSL_GUARDED_BY(mu_) = false;
};

// Sets the trust and client-certificate options of tls on a libcurl handle.
void ApplyTLS(void* curl_easy, const TLSConfig& tls);

struct HTTPClientOptions {
  TLSConfig tls;
  std::shared_ptr<TokenSource> token;  // none: no Authorization header
  std::string username;                // basic authentication, when set
  config::Secret password;
  std::string user_agent;
  // Extra header lines ("Name: value") on every request (impersonation).
  std::vector<std::string> headers;
  // Settings a layer above supplies (OAuth 2 tokens, credentials files, a proxy): header lines made when each
  // request starts (a failure fails the request), and transport options set on its libcurl handle after the
  // client's own. url is the request's.
  std::function<Result<std::vector<std::string>>(const core::Context& ctx, const std::string& url)> request_headers;
  std::function<void(void* curl_easy, const std::string& url)> configure_transport;
  // Connect and whole-request bound of a request that is not a stream; streams are bounded by their context.
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
  // The client the requests run on; none: one of this object's own.
  std::shared_ptr<http::Client> client;
};

struct HTTPResponse {
  long status = 0;
  std::string content_type;
  std::string body;
  bool truncated = false;  // the body was longer than the bound it was read with
};

// Receives a streamed body on the HTTP client's thread: return false to end the transfer (not an error).
using StreamChunk = std::function<bool(std::string_view data)>;

class HTTPClient {
 public:
  static constexpr size_t kDefaultMaxBody = 64 << 20;

  static Result<std::shared_ptr<HTTPClient>> New(HTTPClientOptions options);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // One request, blocking the caller until the answer is read (at most max_body bytes of it are kept) or ctx
  // ends. method is "GET", "POST", ...; body is sent as is with content_type when not empty. A transport failure
  // is an error; any status is a response.
  Result<HTTPResponse> Do(const core::Context& ctx, std::string_view method, const std::string& url,
                          std::string_view body = {}, std::string_view content_type = {},
                          size_t max_body = kDefaultMaxBody);
  Result<HTTPResponse> Get(const core::Context& ctx, const std::string& url, size_t max_body = kDefaultMaxBody) {
    return Do(ctx, "GET", url, {}, {}, max_body);
  }

  // A GET whose 2xx body goes to chunk as it arrives, until it ends, chunk returns false or ctx ends (both an
  // orderly end). Blocks the caller. A non-2xx answer is returned with its body (up to 1 MiB) and no chunk is
  // called; the returned response of a stream holds the status only.
  Result<HTTPResponse> Stream(const core::Context& ctx, const std::string& url, StreamChunk chunk);

  const HTTPClientOptions& options() const { return options_; }

 private:
  explicit HTTPClient(HTTPClientOptions options);
  struct Call;
  Result<HTTPResponse> Run(const core::Context& ctx, std::string_view method, const std::string& url,
                           std::string_view body, std::string_view content_type, size_t max_body, StreamChunk chunk);

  HTTPClientOptions options_;
  uint64_t user_id_;
};

}  // namespace quorv::kube

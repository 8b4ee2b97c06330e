#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "core/http/client.h"
#include "delivery/context.h"

namespace quorv::delivery::promremote {

struct HTTPRequest {
  std::string_view url;
  // Sent as given, in order; names are already in their canonical form.
  std::vector<std::pair<std::string, std::string>> headers;
  std::span<const uint8_t> body;
};

struct HTTPResponse {
  int status = 0;
  // The body of an answer outside 2xx, up to the client's limit; the body of a 2xx answer is not kept.
  std::string body;
  bool body_truncated = false;
  // Set when the answer's status arrived but its body could not be read to the end.
  Error body_read_error;
};

// Posts one request and waits for its answer. Safe for concurrent use.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // A transport failure (no answer at all) is an error; any status is a response.
  virtual Result<HTTPResponse> Post(const Context& ctx, const HTTPRequest& request) = 0;
};

// Requests on the process's HTTP client (core/http/client.h) under a fixed time limit for each whole request. The
// client's connection cache and DNS answers serve every call, and idle transfer handles are kept, so steady traffic
// reuses its connections. Only http and https URLs are followed; redirects are not.
class CurlHTTPClient final : public HTTPClient {
 public:
  // The most of an error answer's body that is kept for the error text.
  static constexpr size_t kMaxErrorBody = 64 * 1024;

  // Without a client of its own to share, it makes one.
  explicit CurlHTTPClient(std::chrono::nanoseconds timeout, std::shared_ptr<http::Client> client = nullptr);
  ~CurlHTTPClient() override;
  CurlHTTPClient(const CurlHTTPClient&) = delete;
  CurlHTTPClient& operator=(const CurlHTTPClient&) = delete;

  Result<HTTPResponse> Post(const Context& ctx, const HTTPRequest& request) override;

 private:
  const std::chrono::nanoseconds timeout_;
  std::shared_ptr<http::Client> client_;
  const uint64_t id_;
};

// The URL with any password replaced by "xxxxx", for error texts and logs.
std::string RedactURL(std::string_view url);

}  // namespace quorv::delivery::promremote

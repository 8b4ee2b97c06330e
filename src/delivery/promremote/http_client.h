#pragma once

#include <absl/functional/any_invocable.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstdint>
#include <future>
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
  // The wait the answer asked for in its Retry-After (seconds, or an HTTP date from now); zero when it asked none.
  std::chrono::seconds retry_after{0};
  // The answer's Content-Encoding, possibly empty.
  std::string content_encoding;
};

using PostDone = absl::AnyInvocable<void(Result<HTTPResponse>) &&>;

// Calls start with a callback and waits until it has been called back; returns what it was called with. For the
// callers that wait by contract, never on a thread that must not block.
template <class T, class Start>
T AwaitCallback(Start&& start) {
  std::promise<T> result;
  auto future = result.get_future();
  std::forward<Start>(start)([&result](T value) { result.set_value(std::move(value)); });
  return future.get();
}

// Posts requests. Safe for concurrent use.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Posts one request and waits for its answer. A transport failure (no answer at all) is an error; any status is
  // a response.
  virtual Result<HTTPResponse> Post(const Context& ctx, const HTTPRequest& request) = 0;
  // Starts the request and returns; done runs once with what Post would return, on a thread of the client (or on
  // the caller's before PostAsync returns). The URL and headers are copied; the body must stay valid until done.
  // This one is Post on the caller's thread, for clients that have nothing better.
  virtual void PostAsync(const Context& ctx, const HTTPRequest& request, PostDone done) {
    std::move(done)(Post(ctx, request));
  }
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

  // Waits for the answer of PostAsync: never on a thread that must not block.
  Result<HTTPResponse> Post(const Context& ctx, const HTTPRequest& request) override;
  // Holds no thread while the request runs: done runs on the HTTP client's thread once it has ended.
  void PostAsync(const Context& ctx, const HTTPRequest& request, PostDone done) override;

  // Connects directly, whatever proxy the environment names (http_proxy and the like); before the first request.
  void IgnoreEnvironmentProxy() { ignore_env_proxy_ = true; }

 private:
  struct Call;
  Call* TakeCall();
  void Finished(Call* call);

  const std::chrono::nanoseconds timeout_;
  std::shared_ptr<http::Client> client_;
  const uint64_t id_;
  bool ignore_env_proxy_ = false;
  absl::Mutex mu_;
  // Calls are kept for reuse and freed only with the client: a transfer's generation then never repeats at one
  // address, so a late cancellation from a context can never hit a later request. Their number follows the peak
  // of requests in flight.
  std::vector<std::unique_ptr<Call>> calls_ ABSL_GUARDED_BY(mu_);
  std::vector<Call*> free_calls_ ABSL_GUARDED_BY(mu_);
  size_t in_flight_ ABSL_GUARDED_BY(mu_) = 0;
};

// The URL with any password replaced by "xxxxx", for error texts and logs.
std::string RedactURL(std::string_view url);

}  // namespace quorv::delivery::promremote

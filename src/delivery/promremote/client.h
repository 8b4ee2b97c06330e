#pragma once

#include <absl/functional/any_invocable.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "core/config/backend_config.h"
#include "core/instrument/scope/metrics.h"
#include "delivery/clients/metrics.h"
#include "delivery/context.h"
#include "delivery/promremote/http_client.h"

// The Prometheus remote-write HTTP client: posts encoded write requests to one endpoint.
namespace quorv::delivery::promremote {

using clients::MetricsEncoding;

// `backend.prometheusRemoteWrite`, with the HTTP client a program may hand in itself.
struct Config {
  std::string write_url;
  // The time limit of each whole request; required, above 0.
  std::chrono::nanoseconds http_client_timeout{0};
  // When set, used as it is: http_client_timeout does not change it.
  std::shared_ptr<HTTPClient> http_client;
  std::string user_agent;
  // Read where the appenders are built, not by the client.
  std::optional<bool> use_legacy_proto;
  std::map<std::string, std::string> headers;
  // The wait before the first retry of a request, doubled after each failed retry up to max_backoff.
  std::chrono::nanoseconds min_backoff = std::chrono::milliseconds(30);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(5);
};

Config ConfigFromBackend(const config::PrometheusRemoteWriteBackendConfiguration& section);

struct WriteResult {
  int status_code = 0;  // 0 when no answer arrived
};

// A failed write: its text and the HTTP status of the answer (0 when none arrived). It is a link of the error
// chain, so the status survives wrapping: find it with errors::As<WriteError>.
class WriteError final : public errors::Node {
 public:
  WriteError(std::string message, Error cause, int status_code)
      : message_(std::move(message)), cause_(std::move(cause)), status_code_(status_code) {}
  std::string Message() const override { return message_; }
  Error Cause() const override { return cause_; }
  int StatusCode() const { return status_code_; }

 private:
  std::string message_;
  Error cause_;
  int status_code_;
};

// The status of the WriteError along err's chain; nothing when there is none.
std::optional<int> WriteErrorStatus(const Error& err);

using WriteDone = absl::AnyInvocable<void(Result<WriteResult>) &&>;

class Client {
 public:
  virtual ~Client() = default;
  // Posts the encoded write request. The answer's status is in the result, or, for a failure, in the WriteError
  // of the error. The bytes are not kept after the call.
  virtual Result<WriteResult> WriteEncoded(const Context& ctx, std::span<const uint8_t> encoded,
                                           MetricsEncoding encoding) = 0;
  // WriteEncoded without waiting: done runs once with its result, on a thread of the client (or the caller's,
  // before this returns). The bytes must stay valid until then. retries counts each retry of the request.
  virtual void WriteEncodedAsync(const Context& ctx, std::span<const uint8_t> encoded, MetricsEncoding encoding,
                                 WriteDone done, instrument::scope::Counter retries = {}) {
    (void)retries;
    std::move(done)(WriteEncoded(ctx, encoded, encoding));
  }
  // Ends the waits and requests in flight, whose writes fail with their last error; later writes fail at once.
  // Idempotent.
  virtual void Close() {}
};

// A write that fails with a 5xx or 429 status or in the transport is retried, until it succeeds, fails otherwise,
// its context ends or the client is closed; the waits between tries (the backoff of the configuration, or the
// answer's Retry-After once in its place) hold no thread. Each retry carries "Retry-Attempt: <n>".
//
// Fails, in this order, for a timeout below 1 ns ("http client timeout should be greater than 0: %d", in
// nanoseconds), an empty URL ("remote write URL should not be blank"), an empty user agent ("User-Agent should
// not be blank"), and a header whose name is not an HTTP token or whose value holds a line break or NUL.
Result<std::shared_ptr<Client>> NewClient(Config config);

// "Content-type" and "content-type" -> "Content-Type": each hyphen-separated word capitalised, the rest in small
// letters; a name holding a character that cannot be in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace quorv::delivery::promremote

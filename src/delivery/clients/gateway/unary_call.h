#pragma once

#include <absl/functional/any_invocable.h>
#include <absl/synchronization/mutex.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "core/http/client.h"
#include "delivery/context.h"
#include "delivery/grpc/client_options.h"

// Unary gRPC calls whose messages are compressed as "snappy" (the framed stream format), made by hand over HTTP/2
// on the core HTTP client: grpc++ has no such compressor and lets none be added. The calls carry the backend
// connection's metadata and user agent and use its TLS settings and certificate check.
namespace quorv::delivery::clients::gateway {

// The most bytes of one response message, as gRPC's default receive limit.
inline constexpr size_t kMaxResponseMessageSize = 4 << 20;

// A gRPC length-prefixed message: the compressed flag, the big-endian length, the bytes.
std::string FrameMessage(std::string_view message, bool compressed);

// The one message of a response body, decompressed when its flag says so (encoding is the response's
// grpc-encoding). Fails, with the gRPC code Internal or ResourceExhausted, on a body that is not exactly one whole
// message, a compressed message in an encoding other than "snappy", a stream that does not decode or a message
// above max_size.
Result<std::string> ReadResponseMessage(std::string_view body, std::string_view encoding, size_t max_size);

// The text of a grpc-message header: percent-encoded bytes decoded; a bad escape is kept as it is.
std::string DecodeGRPCMessage(std::string_view value);

// The status code gRPC gives a response whose HTTP status is not 200 and that carries no grpc-status.
int CodeFromHTTPStatus(long status);

// Calls to one backend address. Safe for concurrent use; the connection must outlive its calls (its destructor
// waits for the calls in flight).
class SnappyUnaryConn {
 public:
  using Done = absl::AnyInvocable<void(Result<std::string>) &&>;

  // The metadata, the TLS settings and the address of options; without a client to share, it makes one.
  static Result<std::unique_ptr<SnappyUnaryConn>> New(const grpc::ClientOptions& options,
                                                      std::shared_ptr<http::Client> client = nullptr);
  ~SnappyUnaryConn();
  SnappyUnaryConn(const SnappyUnaryConn&) = delete;
  SnappyUnaryConn& operator=(const SnappyUnaryConn&) = delete;

  // Starts the call of method ("/package.Service/Method") with the request message's bytes and the metadata
  // pairs added to the connection's; done runs once with the response message's bytes or the call's error (with
  // its gRPC code), on the HTTP client's thread or, when the call cannot start, on the caller's. ctx's deadline
  // bounds the call (sent as grpc-timeout) and its cancellation cancels it.
  void InvokeAsync(const Context& ctx, std::string_view method, std::string_view request,
                   const std::vector<std::pair<std::string, std::string>>& metadata, Done done);
  // The same, waiting for the answer: never on a thread that must not block.
  Result<std::string> Invoke(const Context& ctx, std::string_view method, std::string_view request,
                             const std::vector<std::pair<std::string, std::string>>& metadata);

 private:
  struct Call;
  SnappyUnaryConn() = default;
  void Finished(Call* call);

  std::shared_ptr<http::Client> client_;
  uint64_t id_ = 0;
  std::string base_url_;    // "http://host:port" or "https://host:port"
  std::string connect_to_;  // where the TLS server name's host is reached, when it is overridden
  bool tls_ = false;
  grpc::TLSConfig tls_config_;
  std::vector<std::string> header_lines_;  // the connection's own headers, metadata included

  absl::Mutex mu_;
  size_t in_flight_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace quorv::delivery::clients::gateway

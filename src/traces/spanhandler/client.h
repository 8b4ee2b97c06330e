#pragma once

#include <absl/functional/any_invocable.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/error.h"
#include "core/context.h"
#include "delivery/grpc/client_conn.h"
#include "wire/slimspan/slim_span.h"

// The client side of the backend's span-handler service "slimspan.SpanHandler": three unary calls whose messages
// go through the backend codec.
namespace quorv::traces::spanhandler {

namespace slimspan = wire::slimspan;

inline constexpr std::string_view kServiceName = "slimspan.SpanHandler";
inline constexpr std::string_view kIngestSpanBatchMethod = "/slimspan.SpanHandler/IngestSpanBatch";
inline constexpr std::string_view kIngestSpanBinaryBatchMethod = "/slimspan.SpanHandler/IngestSpanBinaryBatch";
inline constexpr std::string_view kSyncCollectorMethod = "/slimspan.SpanHandler/SyncCollector";

// What a caller sets for one call.
struct CallOptions {
  // The largest request the call may send, in bytes: a larger one fails with ResourceExhausted and is not sent.
  // 0 sets no limit.
  int64_t max_send_message_size = 0;
  // The compressor of the request: "gzip", or empty for none.
  std::string compressor;
};

template <class Response>
using Done = absl::AnyInvocable<void(Result<Response>) &&>;

// Each operation starts one unary call under ctx (its deadline, cancellation and outgoing metadata) and runs done
// once with the decoded response or the call's error, which carries its gRPC code. done runs on a gRPC thread, or
// on the caller's when the call cannot start. The request is encoded before the operation returns, so it need not
// outlive it. Safe for concurrent use.
class SpanHandlerClient {
 public:
  virtual ~SpanHandlerClient() = default;
  virtual void IngestSpanBatch(const core::Context& ctx, const slimspan::IngestSpanBatchRequest& request,
                               const CallOptions& options, Done<slimspan::IngestSpanBatchResponse> done) = 0;
  virtual void IngestSpanBinaryBatch(const core::Context& ctx, const slimspan::IngestSpanBinaryBatchRequest& request,
                                     const CallOptions& options,
                                     Done<slimspan::IngestSpanBinaryBatchResponse> done) = 0;
  virtual void SyncCollector(const core::Context& ctx, const slimspan::SyncCollectorRequest& request,
                             const CallOptions& options, Done<slimspan::SyncCollectorResponse> done) = 0;
};

// The client over a connection (a plain channel or a pool), which must outlive it. It adds nothing of its own to
// a call: no metadata, no retry, no deadline; what the connection does (its retry of Unavailable, its
// interceptors) still applies. A response that does not decode fails the call with Internal.
std::shared_ptr<SpanHandlerClient> NewSpanHandlerClient(delivery::grpc::ClientConnInterface& conn);

// A client whose every call fails at once with err (a backend mode without a backend connection).
std::shared_ptr<SpanHandlerClient> NewFailingSpanHandlerClient(Error err);

// The calls with an Asio completion token (use_awaitable, a handler, ...), signature void(Result<Response>): the
// completion is posted to the handler's associated executor, never run on gRPC's thread. ctx and request are only
// read while the call starts.
template <class Response, class Start, class CompletionToken>
auto AsyncCall(Start start, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(Result<Response>)>(
      [](auto handler, Start start) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        start([handler = std::move(handler), work = std::move(work)](Result<Response> result) mutable {
          auto ex = work.get_executor();
          boost::asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      token, std::move(start));
}

template <class CompletionToken>
auto AsyncIngestSpanBatch(SpanHandlerClient& client, const core::Context& ctx,
                          const slimspan::IngestSpanBatchRequest& request, const CallOptions& options,
                          CompletionToken&& token) {
  return AsyncCall<slimspan::IngestSpanBatchResponse>(
      [&client, ctx, request, options](Done<slimspan::IngestSpanBatchResponse> done) {
        client.IngestSpanBatch(ctx, request, options, std::move(done));
      },
      std::forward<CompletionToken>(token));
}

template <class CompletionToken>
auto AsyncSyncCollector(SpanHandlerClient& client, const core::Context& ctx,
                        const slimspan::SyncCollectorRequest& request, const CallOptions& options,
                        CompletionToken&& token) {
  return AsyncCall<slimspan::SyncCollectorResponse>(
      [&client, ctx, request, options](Done<slimspan::SyncCollectorResponse> done) {
        client.SyncCollector(ctx, request, options, std::move(done));
      },
      std::forward<CompletionToken>(token));
}

}  // namespace quorv::traces::spanhandler

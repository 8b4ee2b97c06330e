/*
 * Sends the three span-handler calls over a given connection through one template that encodes the
 * request, checks its size, invokes the method and decodes the reply. A second client answers each
 * call with a fixed error and uses no connection. The outcome goes to done on the caller's thread
 * when a call stops before the connection is invoked, and otherwise from the connection's
 * callback. Calls change no state of either client.
 */
#include "traces/spanhandler/client.h"

#include <fmt/format.h>
#include <grpcpp/support/status.h>

#include "delivery/grpc/client_options.h"
#include "delivery/grpccodec/codec.h"

namespace quorv::traces::spanhandler {
namespace {

namespace dgrpc = delivery::grpc;

// Returns a string that is never destroyed for one of the three method constants. Anything but the
// two ingest names gives the sync method, so a new call needs a string and a branch of its own
// here.
const std::string& Method(std::string_view name) {
  // The connection takes the method by reference; these live as long as the process.
  static const auto* batch = new std::string(kIngestSpanBatchMethod);
  static const auto* binary = new std::string(kIngestSpanBinaryBatchMethod);
  static const auto* sync = new std::string(kSyncCollectorMethod);
  if (name == kIngestSpanBatchMethod) return *batch;
  if (name == kIngestSpanBinaryBatchMethod) return *binary;
  return *sync;
}

// The callback of a call in flight uses its Pending and not this object, so the client may be
// released before the answer arrives; the connection may not.
class ConnClient final : public SpanHandlerClient {
 public:
  explicit ConnClient(dgrpc::ClientConnInterface& conn) : conn_(conn) {}

  void IngestSpanBatch(const core::Context& ctx, const slimspan::IngestSpanBatchRequest& request,
                       const CallOptions& options, Done<slimspan::IngestSpanBatchResponse> done) override {
    Call(ctx, Method(kIngestSpanBatchMethod), request, options, std::move(done));
  }
  void IngestSpanBinaryBatch(const core::Context& ctx, const slimspan::IngestSpanBinaryBatchRequest& request,
                             const CallOptions& options, Done<slimspan::IngestSpanBinaryBatchResponse> done) override {
    Call(ctx, Method(kIngestSpanBinaryBatchMethod), request, options, std::move(done));
  }
  void SyncCollector(const core::Context& ctx, const slimspan::SyncCollectorRequest& request,
                     const CallOptions& options, Done<slimspan::SyncCollectorResponse> done) override {
    Call(ctx, Method(kSyncCollectorMethod), request, options, std::move(done));
  }

 private:
  // What one call needs until its answer arrives. It is on the heap so that reply keeps its
  // address after Call has returned.
  template <class Response>
  struct Pending {
    ::grpc::ByteBuffer reply;
    Done<Response> done;
  };

  template <class Request, class Response>
  void Call(const core::Context& ctx, const std::string& method, const Request& request, const CallOptions& options,
            Done<Response> done) {
    auto bytes = delivery::grpccodec::Marshal(request);
    if (!bytes) {
      std::move(done)(Fail(bytes.error()));
      return;
    }
    const auto size = static_cast<int64_t>(bytes->Length());
    // The size is that of the encoded request before compression. A request of exactly the limit
    // passes: with a limit of 2000, 2000 bytes are sent and 2001 are refused.
    if (options.max_send_message_size > 0 && size > options.max_send_message_size) {
      std::move(done)(
          Fail(dgrpc::StatusError(::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                                                 fmt::format("grpc: trying to send message larger than max ({} vs. {})",
                                                             size, options.max_send_message_size)))));
      return;
    }
    auto pending = std::make_unique<Pending<Response>>();
    pending->done = std::move(done);
    ::grpc::ByteBuffer* reply = &pending->reply;
    // The reply pointer is taken beforehand because the capture moves pending, and C++ does not
    // fix the order in which arguments are evaluated. Moving the unique_ptr leaves the object in
    // place, so the pointer stays valid.
    conn_.InvokeWithOptions(ctx, method, *bytes, reply, dgrpc::CallOptions{options.compressor},
                            [pending = std::move(pending)](Error err) mutable {
                              // The connection's error goes on unchanged, with its code, and the
                              // reply is not read.
                              if (err) {
                                std::move(pending->done)(Fail(std::move(err)));
                                return;
                              }
                              Response response;
                              if (Error e = delivery::grpccodec::Unmarshal(pending->reply, &response)) {
                                std::move(pending->done)(Fail(dgrpc::StatusError(::grpc::Status(
                                    ::grpc::StatusCode::INTERNAL,
                                    fmt::format("grpc: failed to unmarshal the received message: {}", e.Message())))));
                                return;
                              }
                              std::move(pending->done)(std::move(response));
                            });
  }

  dgrpc::ClientConnInterface& conn_;
};

// Runs done before the operation returns, so a caller must not hold a lock that done also takes.
class FailingClient final : public SpanHandlerClient {
 public:
  explicit FailingClient(Error err) : err_(std::move(err)) {}

  void IngestSpanBatch(const core::Context&, const slimspan::IngestSpanBatchRequest&, const CallOptions&,
                       Done<slimspan::IngestSpanBatchResponse> done) override {
    std::move(done)(Fail(err_));
  }
  void IngestSpanBinaryBatch(const core::Context&, const slimspan::IngestSpanBinaryBatchRequest&, const CallOptions&,
                             Done<slimspan::IngestSpanBinaryBatchResponse> done) override {
    std::move(done)(Fail(err_));
  }
  void SyncCollector(const core::Context&, const slimspan::SyncCollectorRequest&, const CallOptions&,
                     Done<slimspan::SyncCollectorResponse> done) override {
    std::move(done)(Fail(err_));
  }

 private:
  // Passed on as an lvalue and never moved from, so later calls fail with the same error as the
  // first.
  Error err_;
};

}  // namespace

std::shared_ptr<SpanHandlerClient> NewSpanHandlerClient(dgrpc::ClientConnInterface& conn) {
  return std::make_shared<ConnClient>(conn);
}

std::shared_ptr<SpanHandlerClient> NewFailingSpanHandlerClient(Error err) {
  return std::make_shared<FailingClient>(std::move(err));
}

}  // namespace quorv::traces::spanhandler

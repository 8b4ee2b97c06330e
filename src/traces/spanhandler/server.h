#pragma once

#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <memory>

#include "base/errors/error.h"
#include "wire/slimspan/slim_span.h"

// The server side of "slimspan.SpanHandler" on grpc++: each method's request is decoded with the slim-span codec
// (a request that does not decode is answered with Internal and never reaches the implementation), then the
// server's interceptors, if any, run, then the implementation.
namespace quorv::traces::spanhandler {

namespace slimspan = wire::slimspan;

// An implementation: each operation answers one call. An error is the call's status, with the gRPC code it
// carries (Unknown when it carries none).
class SpanHandlerServer {
 public:
  virtual ~SpanHandlerServer() = default;
  virtual Result<slimspan::IngestSpanBatchResponse> IngestSpanBatch(
      ::grpc::ServerContext& ctx, const slimspan::IngestSpanBatchRequest& request) = 0;
  virtual Result<slimspan::IngestSpanBinaryBatchResponse> IngestSpanBinaryBatch(
      ::grpc::ServerContext& ctx, const slimspan::IngestSpanBinaryBatchRequest& request) = 0;
  virtual Result<slimspan::SyncCollectorResponse> SyncCollector(::grpc::ServerContext& ctx,
                                                                const slimspan::SyncCollectorRequest& request) = 0;
};

// Registers impl with builder under the service "slimspan.SpanHandler" with its three unary methods. The returned
// service must outlive the server built, and impl must outlive the service.
std::unique_ptr<::grpc::Service> RegisterSpanHandlerServer(::grpc::ServerBuilder& builder, SpanHandlerServer& impl);

}  // namespace quorv::traces::spanhandler

/*
 * Runs a gRPC server whose handler logs each request and answers it with an empty response, and
 * makes clients that own their connection pool. The server with its service and handler sits in
 * one shared record held by the closer, and a pool client is likewise shared between the caller
 * and its closer. A plaintext client made here for the server's address completes the local path
 * from sender to log.
 */
#include "traces/spanhandler/log_only.h"

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include <chrono>

#include "wire/enum_string.h"

namespace quorv::traces::spanhandler {

Result<slimspan::IngestSpanBatchResponse> LogOnlySpanHandler::IngestSpanBatch(
    ::grpc::ServerContext& /*ctx*/, const slimspan::IngestSpanBatchRequest& request) {
  logger_.Info(fmt::format("LogOnlySpanHandler IngestSpanBatch processing {} spans", slimspan::SpanCount(request)));
  // Rendering a whole batch as text is costly, so it is done only when the entry would be logged.
  // A request without a batch gives an empty text instead of a null dereference.
  if (logger_.Enabled(log::Level::kInfo)) {
    const std::string text = request.batch ? request.batch->String() : std::string();
    logger_.Info("LogOnlySpanHandler received:", {log::String("textproto", text)});
  }
  return slimspan::IngestSpanBatchResponse{};
}

Result<slimspan::IngestSpanBinaryBatchResponse> LogOnlySpanHandler::IngestSpanBinaryBatch(
    ::grpc::ServerContext& /*ctx*/, const slimspan::IngestSpanBinaryBatchRequest& request) {
  const std::string type = wire::EnumString(request.type);
  // The payload is not decoded; only its length and the name of its format are logged. A batch of
  // "12345" gives a bytesCount of 5.
  logger_.Info("LogOnlySpanHandler IngestSpanBinaryBatch processing",
               {log::Int("bytesCount", static_cast<int64_t>(request.batch.size())), log::String("type", type)});
  return slimspan::IngestSpanBinaryBatchResponse{};
}

Result<slimspan::SyncCollectorResponse> LogOnlySpanHandler::SyncCollector(
    ::grpc::ServerContext& /*ctx*/, const slimspan::SyncCollectorRequest& request) {
  logger_.Info(fmt::format("LogOnlySpanHandler SyncCollector request='{}'", request.String()));
  return slimspan::SyncCollectorResponse{slimspan::CollectorConfig{}};
}

namespace {

// What the closer keeps alive: the server, and the service and handler it calls into.
struct RunningServer {
  // Members are destroyed in reverse order: the server first, then the service, then the handler,
  // so nothing goes before its user. Keep this order.
  std::shared_ptr<LogOnlySpanHandler> handler;
  std::unique_ptr<::grpc::Service> service;
  std::unique_ptr<::grpc::Server> server;
};

}  // namespace

Result<StartedLogOnlySpanHandler> StartLogOnlySpanHandler(const log::Logger& logger, std::string_view address) {
  auto running = std::make_shared<RunningServer>();
  running->handler = std::make_shared<LogOnlySpanHandler>(logger);
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(std::string(address), ::grpc::InsecureServerCredentials(), &port);
  // gRPC shares ports between listeners by default; a port that is taken must fail here instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The service has to be registered before the server is built, because it cannot be added
  // afterwards.
  running->service = RegisterSpanHandlerServer(builder, *running->handler);
  running->server = builder.BuildAndStart();
  // gRPC writes the bound port while starting and leaves 0 when the bind fails. For an address
  // ending in ":0" it is the port the system picked, which the caller reads from out.port.
  if (!running->server || port == 0) {
    return Fail(errors::Errorf("listen tcp {}: cannot bind the address (in use or not available)", address));
  }
  StartedLogOnlySpanHandler out;
  out.handler = running->handler;
  out.port = port;
  // Holding running keeps the server up after this function returns. The reset at the end makes a
  // second call of the same closer return at once.
  out.closer = [running]() mutable {
    if (!running) return;
    // A deadline that has passed cancels the calls in flight at once.
    running->server->Shutdown(std::chrono::system_clock::now());
    // Returns when the handlers have finished, so the release below cannot destroy the service
    // under a running call.
    running->server->Wait();
    running.reset();
  };
  return out;
}

namespace {

// Ties a pool to the client built over it, which holds only a reference to the pool and would
// otherwise be left dangling.
class PoolClient final : public SpanHandlerClient {
 public:
  explicit PoolClient(std::unique_ptr<delivery::components::GRPCClientConnPool> pool)
      : pool_(std::move(pool)), client_(NewSpanHandlerClient(*pool_)) {}

  void IngestSpanBatch(const core::Context& ctx, const slimspan::IngestSpanBatchRequest& request,
                       const CallOptions& options, Done<slimspan::IngestSpanBatchResponse> done) override {
    client_->IngestSpanBatch(ctx, request, options, std::move(done));
  }
  void IngestSpanBinaryBatch(const core::Context& ctx, const slimspan::IngestSpanBinaryBatchRequest& request,
                             const CallOptions& options, Done<slimspan::IngestSpanBinaryBatchResponse> done) override {
    client_->IngestSpanBinaryBatch(ctx, request, options, std::move(done));
  }
  void SyncCollector(const core::Context& ctx, const slimspan::SyncCollectorRequest& request,
                     const CallOptions& options, Done<slimspan::SyncCollectorResponse> done) override {
    client_->SyncCollector(ctx, request, options, std::move(done));
  }

  // Closes the connections but keeps the pool object, so a later call gets an error instead of
  // reaching destroyed memory.
  Error Close() { return pool_->Close(); }

 private:
  // Must stay declared before client_: the constructor builds client_ from *pool_, and destruction
  // in reverse order drops the client first.
  std::unique_ptr<delivery::components::GRPCClientConnPool> pool_;
  std::shared_ptr<SpanHandlerClient> client_;
};

}  // namespace

ClientAndCloser NewPoolSpanHandlerClient(std::unique_ptr<delivery::components::GRPCClientConnPool> pool) {
  auto client = std::make_shared<PoolClient>(std::move(pool));
  // The closer shares ownership of the client, so it works even after the caller has dropped its
  // own pointer. An error from closing is ignored.
  return {client, [client] { (void)client->Close(); }};
}

Result<ClientAndCloser> NewInsecureSpanHandlerClient(std::string_view address) {
  delivery::grpc::DialOptions dial;
  dial.credentials = ::grpc::InsecureChannelCredentials();
  // A call fails when the server cannot be reached instead of waiting for it, and the single
  // attempt below leaves any retry to the caller.
  dial.call.wait_for_ready = false;
  dial.call.max_attempts = 1;
  auto pool = delivery::components::NewGRPCClientConnPool(address, 1, config::ConnectionPoolLoadBalancing{}, dial);
  if (!pool) return Fail(errors::Propagate(pool.error()));
  return NewPoolSpanHandlerClient(std::move(*pool));
}

}  // namespace quorv::traces::spanhandler

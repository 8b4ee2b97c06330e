#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/log/logger.h"
#include "delivery/components/grpc_client_conn_pool.h"
#include "traces/spanhandler/client.h"
#include "traces/spanhandler/server.h"

// The local span handler of the log-only mode, which writes whatever it is sent to the log, and the plaintext
// client that reaches it.
namespace quorv::traces::spanhandler {

// Where the log-only span handler listens.
inline constexpr std::string_view kLogOnlySpanHandlerAddress = "localhost:7776";

// Runs once, with no arguments and no result.
using Closer = std::function<void()>;

// The span handler of the log-only mode: logs every call at info level and answers it with success; keeps no
// state.
class LogOnlySpanHandler final : public SpanHandlerServer {
 public:
  explicit LogOnlySpanHandler(log::Logger logger) : logger_(std::move(logger)) {}

  // "LogOnlySpanHandler IngestSpanBatch processing <n> spans", then "LogOnlySpanHandler received:" with the batch's
  // text form as "textproto".
  Result<slimspan::IngestSpanBatchResponse> IngestSpanBatch(::grpc::ServerContext& ctx,
                                                            const slimspan::IngestSpanBatchRequest& request) override;
  // "LogOnlySpanHandler IngestSpanBinaryBatch processing" with "bytesCount" and "type"; the bytes are not decoded.
  Result<slimspan::IngestSpanBinaryBatchResponse> IngestSpanBinaryBatch(
      ::grpc::ServerContext& ctx, const slimspan::IngestSpanBinaryBatchRequest& request) override;
  // "LogOnlySpanHandler SyncCollector request='<text form>'"; the answer holds an empty collector configuration.
  Result<slimspan::SyncCollectorResponse> SyncCollector(::grpc::ServerContext& ctx,
                                                        const slimspan::SyncCollectorRequest& request) override;

 private:
  log::Logger logger_;
};

struct StartedLogOnlySpanHandler {
  std::shared_ptr<LogOnlySpanHandler> handler;
  int port = 0;  // the port bound (the one chosen, when the address asked for port 0)
  // Stops the server at once: the listener and every connection close and calls in flight are cancelled.
  Closer closer;
};

// A plaintext gRPC server on address (host and port) serving a LogOnlySpanHandler. The port must be free: it is
// not shared with another listener. Fails when the address cannot be bound.
Result<StartedLogOnlySpanHandler> StartLogOnlySpanHandler(const log::Logger& logger, std::string_view address);

struct ClientAndCloser {
  std::shared_ptr<SpanHandlerClient> client;
  Closer closer;
};

// A client over a pool of one connection, which it owns; the closer closes the pool, after which every call fails
// with Canceled.
ClientAndCloser NewPoolSpanHandlerClient(std::unique_ptr<delivery::components::GRPCClientConnPool> pool);

// A client to address (host and port) over a plaintext connection with no other dial option: no retry, no
// keep-alive, no interceptor, no user agent of ours; calls fail at once while the server cannot be reached. The
// closer closes the connection.
Result<ClientAndCloser> NewInsecureSpanHandlerClient(std::string_view address);

}  // namespace quorv::traces::spanhandler

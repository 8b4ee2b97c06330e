/*
 * Picks the client that spans are sent through and pairs it with a closer that undoes what was
 * opened for it. The log-only server started here wins over a test address, which wins over the
 * backend connection. Failures while setting up the first two go to logger.Fatal, whereas a
 * missing backend connection gives a client built around an UNAVAILABLE error. The closers nest,
 * each running the inner one before it logs.
 */
#include "traces/spanhandler/choice.h"

#include <fmt/format.h>
#include <grpcpp/support/status.h>

#include "delivery/components/grpc_client_conn_pool.h"
#include "delivery/grpc/client_options.h"

namespace quorv::traces::spanhandler {

// Used where nothing was opened, so the closer can be called without a test for empty.
void NoopCloser() {}

ClientAndCloser NewLogOnlySpanHandlerClient(const log::Logger& logger, std::string_view address) {
  auto server = StartLogOnlySpanHandler(logger, address);
  // server is dereferenced below without another test, so this relies on Fatal not returning.
  if (!server) logger.Fatal("unable to create log-only slim span service", {log::Err(server.error())});
  // The client dials the port bound, which differs from the address's when that asked for any free port.
  const size_t colon = address.rfind(':');
  // localhost:0 bound to port 41233 becomes localhost:41233. The last colon is used, so [::1]:0
  // keeps its host whole; with no colon the entire address is the host.
  const std::string target = std::string(address.substr(0, colon == std::string_view::npos ? address.size() : colon)) +
                             ":" + std::to_string(server->port);
  auto client = NewInsecureSpanHandlerClient(target);
  if (!client) {
    // Stopped here because the closer that would do it is only built after this check.
    server->closer();
    logger.Fatal("unable to create span service client", {log::Err(client.error())});
  }
  Closer stop_server = std::move(server->closer);
  Closer close_client = std::move(client->closer);
  return {std::move(client->client), [stop_server, close_client, logger] {
            stop_server();
            close_client();
            logger.Info("log-only span handler client closed");
          }};
}

ClientAndCloser NewTestSpanHandlerClient(const instrument::pair::Options& iopts, const env::Env& env,
                                         const log::Logger& logger, std::string_view test_address,
                                         std::string_view api_token) {
  delivery::grpc::ClientOptions options;
  options.address = std::string(test_address);
  options.insecure = true;
  options.api_token = std::string(api_token);
  options.instrument_options = iopts.default_options;
  options.env = env;
  auto dial = delivery::grpc::ToDialOptions(options);
  if (!dial) logger.Fatal("failed to create test span handler client dial options", {log::Err(dial.error())});
  auto pool =
      delivery::components::NewGRPCClientConnPool(test_address, 1, config::ConnectionPoolLoadBalancing{}, *dial);
  if (!pool) logger.Fatal("failed to create test span handler grpc client", {log::Err(pool.error())});
  // The pool moves into this call, so out.closer is what remains to close it with.
  ClientAndCloser out = NewPoolSpanHandlerClient(std::move(*pool));
  Closer close_pool = std::move(out.closer);
  out.closer = [close_pool, logger] {
    close_pool();
    logger.Info("test span handler client closed");
  };
  return out;
}

ClientAndCloser NewSpanHandlerClient(const log::Logger& logger, const instrument::pair::Options& iopts,
                                     const env::Env& env, delivery::grpc::ClientConnInterface* conn,
                                     std::string_view test_address, bool log_spans_only,
                                     const ClientChoiceSettings& settings) {
  ClientAndCloser chosen;
  if (log_spans_only) {
    chosen = NewLogOnlySpanHandlerClient(logger, settings.log_only_address);
    logger.Info("log-only span handler client created");
  } else if (!test_address.empty()) {
    chosen = NewTestSpanHandlerClient(iopts, env, logger, test_address, settings.test_api_token);
    logger.Info(fmt::format("test span handler client created {{Address:{} Insecure:true}}", test_address));
  } else {
    chosen.client = conn != nullptr
                        ? spanhandler::NewSpanHandlerClient(*conn)
                        : NewFailingSpanHandlerClient(delivery::grpc::StatusError(::grpc::Status(
                              ::grpc::StatusCode::UNAVAILABLE, "no backend connection: the backend type has none")));
    // conn belongs to the caller, so closing the chosen client leaves it open.
    chosen.closer = NoopCloser;
    logger.Info("backend span handler client created");
  }
  // Moved out first, since the new closer calls the old one and takes its place in chosen.
  Closer mode = std::move(chosen.closer);
  chosen.closer = [mode, logger] {
    mode();
    logger.Info("backend span handler client closed");
  };
  return chosen;
}

}  // namespace quorv::traces::spanhandler

#pragma once

#include <string>
#include <string_view>

#include "core/env/env.h"
#include "core/instrument/pair/options.h"
#include "core/log/logger.h"
#include "delivery/grpc/client_conn.h"
#include "traces/spanhandler/log_only.h"

// The one span-handler client of the trace pipeline, chosen by spans.logSpansOnly and spans.testSpanHandlerAddress.
namespace quorv::traces::spanhandler {

// The token that the test-address client's options carry to pass their check; its calls never send it.
inline constexpr std::string_view kTestPlaceholderAPIToken =
    "0000000000000000000000000000000000000000000000000000000000000000";

// What the choice fixes unless a test says otherwise.
struct ClientChoiceSettings {
  std::string log_only_address = std::string(kLogOnlySpanHandlerAddress);
  std::string test_api_token = std::string(kTestPlaceholderAPIToken);
};

// In this order: log-only mode when log_spans_only is set (a local log-only span handler on
// kLogOnlySpanHandlerAddress and a plaintext client to it); test-address mode when test_address is not empty (a
// pool of one connection to it with client options of its own, so Unavailable is retried once and no token or
// metadata is sent); else the backend connection conn, the core's pool, whose interceptors add the token and the
// collector's metadata (a null conn, when the backend has no pool, gives a client whose calls fail with
// Unavailable). The closer runs the mode's own closer, then logs "backend span handler client closed". The
// log-only and test-address modes end the process with a fatal log when their server or connection cannot be made.
ClientAndCloser NewSpanHandlerClient(const log::Logger& logger, const instrument::pair::Options& iopts,
                                     const env::Env& env, delivery::grpc::ClientConnInterface* conn,
                                     std::string_view test_address, bool log_spans_only,
                                     const ClientChoiceSettings& settings = {});

// The log-only mode: the server on kLogOnlySpanHandlerAddress and a client to it; the closer stops the server,
// closes the client's connection and logs "log-only span handler client closed".
ClientAndCloser NewLogOnlySpanHandlerClient(const log::Logger& logger,
                                            std::string_view address = kLogOnlySpanHandlerAddress);

// The test-address mode; the closer closes the pool and logs "test span handler client closed".
ClientAndCloser NewTestSpanHandlerClient(const instrument::pair::Options& iopts, const env::Env& env,
                                         const log::Logger& logger, std::string_view test_address,
                                         std::string_view api_token = kTestPlaceholderAPIToken);

// Does nothing.
void NoopCloser();

}  // namespace quorv::traces::spanhandler

#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log/logger.h"
#include "delivery/grpc/client_options.h"

// The interceptors of every backend call: the metadata goes onto each call (each attempt of a retried one), and an
// authentication failure is logged at Debug, since the caller gets the error anyway.
namespace quorv::delivery::grpc {

// Appends the metadata interceptor, the authentication-failure logger and the client-metrics interceptor (when
// given) to the dial options, in the order they run on a call.
void DefaultClientInterceptors(DialOptions& dial, const Metadata& md, const log::Logger& logger,
                               const std::optional<ClientMetricsInterceptors>& metrics);
// gRPC's interceptors see streaming calls as well, so the two above already serve them: this adds only a
// client-metrics stream interceptor.
void DefaultStreamInterceptors(DialOptions& dial, const Metadata& md, const log::Logger& logger,
                               const std::optional<ClientMetricsInterceptors>& metrics);

// The metadata as key and value pairs, one per value, copied.
std::vector<std::pair<std::string, std::string>> MDToPairs(const Metadata& md);

}  // namespace quorv::delivery::grpc

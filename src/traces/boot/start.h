#pragma once

#include <string>

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/configuration.h"

namespace quorv::traces::boot {

// The start-up step of the trace pipeline, when `spans.enabled`: the sender-parameter and tag-rule sources, then
// Boot over the server's services, with the kill switch of the dynamic configuration. A failure reads "tracing
// boot failed: ...". The OTLP gRPC address goes to otel_grpc_address; stopping runs the pipeline's closers.
Result<component::ComponentPtr> StartTracing(const config::Configuration& cfg, component::ServerContext& ctx,
                                             std::string* otel_grpc_address);

}  // namespace quorv::traces::boot

#pragma once

#include <optional>

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/backend_config.h"
#include "delivery/grpc/client_options.h"

namespace quorv::delivery::components {

// The pool size that backend.connectionPooling asks for: poolSize (1 when 0) while pooling is on, else 1. Outside 1
// to 8: "invalid pool size %d, must be between %d and %d".
Result<int64_t> PoolSizeFor(const config::ConnectionPoolingConfiguration& pooling);

// The start-up step of the backend connection pool, for backend types "local" and "gateway" (nothing otherwise):
// the client options of the type, their dial options and metadata with the default interceptor chains, and the
// pool, which goes into ctx.backend_pool until the component stops. Failures come back as they are.
Result<component::ComponentPtr> StartBackendPool(const config::BackendConfiguration& backend,
                                                 component::ServerContext& ctx,
                                                 std::optional<grpc::ClientMetricsInterceptors> interceptors = {});

}  // namespace quorv::delivery::components

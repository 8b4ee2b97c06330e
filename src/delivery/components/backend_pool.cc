/*
 * Turns the backend configuration into an open connection pool and a component that closes it.
 * StartBackendPool picks the address and client options by backend type, derives dial options and
 * metadata from them, and opens the pool once PoolSizeFor has accepted the size. An error at one
 * step ends the start before ctx.backend_pool is set.
 */
#include "delivery/components/backend_pool.h"

#include <memory>
#include <string>

#include "delivery/components/grpc_client_conn_pool.h"
#include "delivery/grpc/interceptors.h"

namespace quorv::delivery::components {

Result<int64_t> PoolSizeFor(const config::ConnectionPoolingConfiguration& pooling) {
  int64_t size = 1;
  // A configured size of 12 is refused while pooling is on, but ignored while it is off, where the
  // size stays 1.
  if (pooling.EnabledOrDefault() && pooling.pool_size != 0) size = pooling.pool_size;
  if (size < config::ConnectionPoolingConfiguration::kMinPoolSize ||
      size > config::ConnectionPoolingConfiguration::kMaxPoolSize) {
    return Fail(errors::Errorf("invalid pool size {}, must be between {} and {}", size,
                               config::ConnectionPoolingConfiguration::kMinPoolSize,
                               config::ConnectionPoolingConfiguration::kMaxPoolSize));
  }
  return size;
}

Result<component::ComponentPtr> StartBackendPool(const config::BackendConfiguration& backend,
                                                 component::ServerContext& ctx,
                                                 std::optional<grpc::ClientMetricsInterceptors> interceptors) {
  Result<grpc::ClientOptions> options;
  std::string address;
  if (backend.type == config::kBackendTypeLocal) {
    address = backend.local_metrics_backend.ingester_address;
    options = LocalGRPCOptions(backend, *ctx.env, ctx.instrument, interceptors, address);
  } else if (backend.type == config::kBackendTypeGateway) {
    address = backend.gateway.address;
    options = PublicGRPCOptions(backend, *ctx.env, ctx.instrument, interceptors);
  } else {
    // A null component without an error: there is nothing to stop, and ctx.backend_pool is left as
    // it was.
    return nullptr;
  }
  if (!options) return Fail(options.error());
  auto dial = grpc::ToDialOptions(*options);
  if (!dial) return Fail(dial.error());
  auto md = grpc::ToMetadata(*options);
  if (!md) return Fail(md.error());
  // Both calls add to the dial options in place, so they must precede the pool, which is opened
  // with them.
  grpc::DefaultClientInterceptors(*dial, *md, ctx.logger, interceptors);
  grpc::DefaultStreamInterceptors(*dial, *md, ctx.logger, interceptors);
  auto size = PoolSizeFor(backend.connection_pooling);
  if (!size) return Fail(size.error());
  auto pool = NewGRPCClientConnPool(address, *size, backend.connection_pooling.load_balancing, *dial);
  if (!pool) return Fail(pool.error());
  std::shared_ptr<GRPCClientConnPool> shared = std::move(*pool);
  // This pointer owns nothing; the stop function below holds the pool, so its users must not
  // outlive the component.
  ctx.backend_pool = shared.get();
  // Started before every user of the pool, so stopped after all of them.
  return component::FromStop("backend connection pool", [shared]() -> Error { return shared->Close(); });
}

}  // namespace quorv::delivery::components

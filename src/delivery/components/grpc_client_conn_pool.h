#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/backend_config.h"
#include "core/env/env.h"
#include "core/instrument/pair/options.h"
#include "delivery/grpc/client_conn.h"
#include "delivery/grpc/client_options.h"

// The backend connections: a small pool of channels to one address that the clients use as one connection, and
// the connection options of the two backend types that dial it ("gateway", "local").
namespace quorv::delivery::components {

// The registrable domain under which the vendor's gateways are reachable.
inline constexpr std::string_view kVendorDomain = config::GatewayConfiguration::kDefaultVendorDomain;

// Channels to one address, each with a connection of its own, that spread the calls round robin or to the one with
// the fewest calls in flight. Lock-free; the channel list never changes.
class GRPCClientConnPool final : public grpc::ClientConnInterface {
 public:
  ~GRPCClientConnPool() override;

  void Invoke(const core::Context& ctx, const std::string& method, const ::grpc::ByteBuffer& request,
              ::grpc::ByteBuffer* response, grpc::InvokeCallback done) override;
  void InvokeWithOptions(const core::Context& ctx, const std::string& method, const ::grpc::ByteBuffer& request,
                         ::grpc::ByteBuffer* response, const grpc::CallOptions& options,
                         grpc::InvokeCallback done) override;

  size_t PoolSize() const { return conns_.size(); }
  // Lets the channels go; calls in progress finish on them. Calls after Close fail.
  Error Close();

  // The connection the next call takes; with one connection the call counter is not touched.
  size_t GetConnection();
  // The calls now in progress on a connection.
  int64_t InFlight(size_t i) const { return conns_[i]->in_flight.load(std::memory_order_relaxed); }
  uint32_t CallCounter() const { return idx_.load(std::memory_order_relaxed); }

 private:
  // A whole cache line per connection, so that the counters of neighbours never share one.
  struct alignas(64) PooledConn {
    std::unique_ptr<grpc::ClientConn> conn;
    std::atomic<int64_t> in_flight{0};
  };

  friend Result<std::unique_ptr<GRPCClientConnPool>> NewGRPCClientConnPool(std::string_view, int64_t,
                                                                           config::ConnectionPoolLoadBalancing,
                                                                           const grpc::DialOptions&);
  GRPCClientConnPool() = default;

  alignas(64) std::atomic<uint32_t> idx_{0};
  alignas(64) std::vector<std::shared_ptr<PooledConn>> conns_;
  bool least_in_flight_ = false;
  std::atomic<bool> closed_{false};
};

// Makes count channels with the same options, each with a subchannel pool of its own (else gRPC would share one
// connection among them). "connection pool size must be at least 1, got %d"; "unsupported connection pool load
// balancing: %v".
Result<std::unique_ptr<GRPCClientConnPool>> NewGRPCClientConnPool(std::string_view address, int64_t count,
                                                                  config::ConnectionPoolLoadBalancing balancing,
                                                                  const grpc::DialOptions& options);

// The least-in-flight pick: from start on, the first connection with the lowest count (ties keep the first met),
// stopping at a count of 0.
template <class CountFn>
size_t PickLeastInFlight(size_t start, size_t n, CountFn&& count) {
  size_t best = start;
  int64_t best_count = count(start);
  for (size_t k = 1; k < n && best_count > 0; ++k) {
    size_t i = (start + k) % n;
    int64_t c = count(i);
    if (c < best_count) {
      best = i;
      best_count = c;
    }
  }
  return best;
}

// The options of the hosted backend: the gateway address checked against backend.gateway.vendorDomain, the API
// token, TLS settings of backend.gateway and the gateway certificate check.
Result<grpc::ClientOptions> PublicGRPCOptions(const config::BackendConfiguration& backend, const env::Env& env,
                                              const instrument::pair::Options& iopts,
                                              std::optional<grpc::ClientMetricsInterceptors> interceptors);

// The options of a plaintext local ingester at address; the token as for the hosted backend.
Result<grpc::ClientOptions> LocalGRPCOptions(const config::BackendConfiguration& backend, const env::Env& env,
                                             const instrument::pair::Options& iopts,
                                             std::optional<grpc::ClientMetricsInterceptors> interceptors,
                                             std::string_view address);

// backend.gateway.apiTokenFile when set (read once), else API_TOKEN; either sanitised.
Result<std::string> ReadAPIToken(const env::Env& env, const config::GatewayConfiguration& gateway);

// "gateway address is required; set backend.type=noop to run in no-op mode without an address"; one shared value.
const Error& ErrGatewayAddressRequired();

// The address must be host:443 with a host under the vendor's registrable domain.
Error ValidatePublicAddress(std::string_view address, std::string_view vendor_domain = kVendorDomain);

// The check after every TLS handshake with the gateway: a presented certificate with a DNS name under the vendor
// domain.
grpc::VerifyConnectionFn NewVerifyQuorvantGatewayAddrFn(std::string_view vendor_domain = kVendorDomain);

}  // namespace quorv::delivery::components

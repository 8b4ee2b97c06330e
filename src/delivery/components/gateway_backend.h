#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/configuration.h"
#include "core/config/dynamic_config.h"
#include "core/env/env.h"
#include "core/instrument/pair/options.h"
#include "core/instrument/scope/metrics.h"
#include "core/log/logger.h"
#include "core/uuid/uuid.h"
#include "delivery/clients/gateway/client.h"
#include "delivery/clients/gateway/unary_call.h"
#include "gatewaypb/gateway.pb.h"

// The gateway poller: fetches the dynamic configuration from the backend's gateway, first after a delay drawn once
// per process and then at a fixed interval, and hands every changed answer to its callbacks.
namespace quorv::delivery::components {

// The interval between fetches when none is set.
inline constexpr std::chrono::seconds kGetConfigInterval{30};

using NewConfigCallback = std::function<void(const config::DynamicConfiguration&)>;

struct GatewayOptions {
  uuid::UUID collector_id;
  const config::Configuration* config = nullptr;  // copied whole at construction
  const env::Env* env = nullptr;
  instrument::pair::Options instrument_opts;
  // The backend connection the gateway calls go over; not needed for backend type "noop".
  std::shared_ptr<clients::gateway::SnappyUnaryConn> conn;
  std::chrono::nanoseconds config_refresh_interval{0};  // 0: kGetConfigInterval
  bool disable_jitter = false;                          // fetch at once instead of after the first delay
  std::vector<NewConfigCallback> callbacks_for_new_config;

  // "collector ID is required", "config is required", "env is required", "config refresh interval must be
  // positive".
  Error Validate() const;
};

class GatewayBackend {
 public:
  virtual ~GatewayBackend() = default;
  // Starts the poller; called once.
  virtual void Start() = 0;
  // Stops the poller and waits for it: a wait ends at once, a fetch in progress finishes within its time-out.
  virtual void Close() = 0;
};

// The poller over the client of the options' connection, or the no-op client for backend type "noop".
Result<std::unique_ptr<GatewayBackend>> NewGatewayBackend(GatewayOptions options);
// The same over a given client (for tests).
Result<std::unique_ptr<GatewayBackend>> NewGatewayBackendWithClient(GatewayOptions options,
                                                                    std::unique_ptr<clients::gateway::Client> client);

// duration plus a standard-normal draw times a tenth of it, truncated to whole nanoseconds; duration itself when
// the result is negative.
std::chrono::nanoseconds DurationWithJitter(std::chrono::nanoseconds duration, double normal_draw);
// The same with a draw from the process's random source.
std::chrono::nanoseconds DurationWithJitter(std::chrono::nanoseconds duration);
// The first delay of every poller of the process: DurationWithJitter(30 s), drawn once.
std::chrono::nanoseconds FetchConfigurationJitter();

// The connection options the gateway calls use: those of the backend connection pool for backend types "gateway"
// and "local".
Result<grpc::ClientOptions> GatewayClientOptions(const config::BackendConfiguration& backend, const env::Env& env,
                                                 const instrument::pair::Options& iopts);

// The start-up step of the gateway poller for backend types "gateway" and "local" (nothing for the others): builds
// it with the context's callbacks, starts it, and gives the component that closes it. Failure: "cannot start
// Quorvant API".
Result<component::ComponentPtr> StartGatewayBackend(const config::Configuration& cfg, component::ServerContext& ctx,
                                                    const uuid::UUID& collector_id);

}  // namespace quorv::delivery::components

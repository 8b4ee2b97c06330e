#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/proto/payload_pool.h"
#include "core/component/context.h"
#include "core/config/dynamic_config_provider.h"
#include "core/env/env.h"
#include "core/handlers/log_change.h"
#include "core/handlers/profiling.h"
#include "core/http/router.h"
#include "core/http/serve_mux.h"
#include "core/http/server.h"
#include "core/instrument/pair/options.h"
#include "core/log/build.h"
#include "core/service/server.h"
#include "core/uuid/uuid.h"
#include "delivery/grpc/client_options.h"
#include "server/run_options.h"
#include "server/steps.h"

namespace quorv::lines {
class GraphiteHandler;
}

namespace quorv::server {

// The collector server: owns the loaded configuration and the shared services, runs the start-up steps in their
// fixed order and stops what they started in reverse. Built by New, then Run (or Start and Stop) on one thread.
class Server final : public service::Server {
 public:
  // Builds the fixed parts: environment, loggers, router and multiplexer, self-instrumentation and the routes
  // of the main listener.
  static Result<std::unique_ptr<Server>> New(log::Logger logger, log::LoggerConfig logger_config, RunOptions opts);
  ~Server() override;

  // Runs the start-up steps. On failure everything already started is stopped.
  Result<void> Start();
  // Start, wait for an interrupt, Stop (bounded by the shutdown watchdog).
  Result<void> Run() override;
  // Stops the started components from last to first; a failure is logged and the rest still stop.
  void Stop();

  // The bound address of the main listener; empty before Start.
  const std::string& ListenerAddress() const { return listener_address_; }
  // The OTLP gRPC listen address of the trace pipeline; empty unless it listens on gRPC.
  const std::string& OTELTracingAddr() const { return otel_tracing_addr_; }

  bool Ready() const { return ready_->load(); }
  const std::string& InstanceIdentity() const { return instance_identity_; }
  const std::shared_ptr<config::DynamicConfigProvider>& ConfigProvider() const { return ctx_.config_provider; }

  // How long Stop may take before the process is ended.
  static constexpr std::chrono::seconds kShutdownTimeout{60};

 private:
  Server(log::Logger logger, log::LoggerConfig logger_config, RunOptions opts);

  // The start-up steps in their order. Adding a subsystem is one line here and a factory in its directory.
  std::vector<Step> Steps();

  Result<void> CreateInstrumentOpts();
  Result<void> RegisterRoutes();
  Result<component::ComponentPtr> StartMainListener(const std::string& listen_address);
  Result<component::ComponentPtr> StartBuildReporter();
  Result<component::ComponentPtr> SetupMemoryLimit(const config::PerformanceConfiguration& performance);
  Result<component::ComponentPtr> StartIdentityAndDynamicConfig(
      const config::ScrapeConfiguration& scrape, const std::optional<config::DynamicConfiguration>& dynamic);
  Result<component::ComponentPtr> SignalReady();
  Result<std::unique_ptr<http::Server>> ServeOn(const std::string& address, http::Handler handler,
                                                std::string_view what);

  RunOptions run_opts_;
  std::shared_ptr<const config::Configuration> config_;  // as loaded; nothing writes into it
  env::Env env_;
  log::Logger logger_;
  log::Logger sampled_logger_;
  log::LoggerConfig logger_config_;

  // The event loop that serves HTTP and runs timers, on a small pool of threads.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;

  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::ServeMux> mux_;
  std::unique_ptr<http::ServeMux> metrics_mux_;  // the Prometheus paths when they have a listener of their own
  std::unique_ptr<http::Server> metrics_server_;
  std::shared_ptr<handlers::LogChangeHandler> log_change_;
  std::unique_ptr<handlers::ProfilingHandlers> profiling_;
  instrument::pair::InstrumentOptionsPair instrument_;
  // The backend connections' client-metrics interceptors; none without the extended registry.
  std::optional<delivery::grpc::ClientMetricsInterceptors> grpc_interceptors_;
  std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);
  std::string listener_address_;
  std::string otel_tracing_addr_;
  uuid::UUID collector_id_;
  std::string instance_identity_;
  // The running line-protocol inputs, in start order, for the debug pages.
  std::vector<std::shared_ptr<lines::GraphiteHandler>> line_handlers_;

  // The shared services, filled as the steps run; declared before the components, which may hold on to them.
  component::ServerContext ctx_;
  StartedComponents components_;
};

// The collector's instance identity: cluster name, namespace and pod name (or host name), each only when not
// empty, and the UUID text, joined by "/".
std::string InstanceIdentity(const env::Env& env, std::string_view uuid_text);

}  // namespace quorv::server

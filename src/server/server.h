#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/proto/payload_pool.h"
#include "core/config/dynamic_config_provider.h"
#include "core/env/env.h"
#include "core/handlers/log_change.h"
#include "core/handlers/profiling.h"
#include "core/http/router.h"
#include "core/http/serve_mux.h"
#include "core/http/server.h"
#include "core/instrument/pair/options.h"
#include "core/instrument/reporter.h"
#include "core/log/build.h"
#include "core/service/server.h"
#include "delivery/appender/appender.h"
#include "delivery/components/metrics_backend.h"
#include "delivery/metricencoding/encoder.h"
#include "discovery/prometheus_discovery.h"
#include "scrape/relabel/regex_cache.h"
#include "server/run_options.h"

namespace quorv::server {

// The collector server: owns every long-lived component, starts them in a fixed order and stops them in
// reverse. Built by New, then Run (or Start and Stop) on one thread.
class Server final : public service::Server {
 public:
  using CleanupFunc = std::function<Error()>;

  // Builds the fixed parts: environment, loggers, router and multiplexer, self-instrumentation and the routes
  // of the main listener.
  static Result<std::unique_ptr<Server>> New(log::Logger logger, log::LoggerConfig logger_config, RunOptions opts);
  ~Server() override;

  // Starts every component the configuration enables. On failure everything already started is stopped.
  Result<void> Start();
  // Start, wait for an interrupt, Stop (bounded by the shutdown watchdog).
  Result<void> Run() override;
  // Runs the clean-up actions from last to first; a failure is logged and the rest still run.
  void Stop();

  // The bound address of the main listener; empty before Start.
  std::string ListenerAddress() const;
  std::string StatsDPushAddr() const { return statsd_addr_; }
  std::string DogStatsDPushAddr() const { return dogstatsd_addr_; }
  std::string TaggedStatsDPushAddr() const { return tagged_statsd_addr_; }
  std::string CarbonPushAddr() const { return carbon_addr_; }
  std::string OTELTracingAddr() const { return otel_tracing_addr_; }

  bool Ready() const { return ready_->load(); }
  const std::string& InstanceIdentity() const { return instance_identity_; }
  const std::shared_ptr<config::DynamicConfigProvider>& ConfigProvider() const { return config_provider_; }

  // How long Stop may take before the process is ended.
  static constexpr std::chrono::seconds kShutdownTimeout{60};

 private:
  Server(log::Logger logger, log::LoggerConfig logger_config, RunOptions opts);

  Result<void> CreateInstrumentOpts();
  Result<void> RegisterRoutes();
  Result<void> StartSteps();
  Result<void> StartMainListener();
  Result<void> StartInstrumentation();
  Result<void> SetupMemoryLimit();
  Result<void> StartMetricsBackend();
  Result<void> StartRegexCacheAndEncoder();
  Result<void> StartDefaultLabelsAndDiscovery();
  delivery::appender::Options ScrapeAppenderOptions() const;
  void StartIdentityAndDynamicConfig();
  void SignalReady();
  void AddCleanup(CleanupFunc fn) { cleanup_funcs_.push_back(std::move(fn)); }
  Result<std::unique_ptr<http::Server>> ServeOn(const std::string& address, http::Handler handler,
                                                std::string_view what, std::string* bound);

  RunOptions run_opts_;
  config::Configuration config_;
  std::string raw_cfg_;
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
  std::unique_ptr<http::Server> http_server_;
  std::shared_ptr<handlers::LogChangeHandler> log_change_;
  std::unique_ptr<handlers::ProfilingHandlers> profiling_;
  instrument::pair::InstrumentOptionsPair instrument_;
  std::unique_ptr<instrument::Reporter> build_reporter_;
  std::unique_ptr<delivery::components::MetricsBackend> metrics_backend_;
  std::unique_ptr<relabel::RegexCache> regex_cache_;
  std::shared_ptr<delivery::metricencoding::Encoder> encoder_;
  std::shared_ptr<proto::Pool> payload_pool_ = std::make_shared<proto::Pool>();
  std::shared_ptr<delivery::appender::SendCoalescer> send_coalescer_;
  std::shared_ptr<delivery::appender::DebugSampleCounter> debug_sample_counter_ =
      std::make_shared<delivery::appender::DebugSampleCounter>(0);
  std::map<std::string, std::string> default_labels_;
  std::unique_ptr<discovery::PrometheusDiscovery> prometheus_discovery_;
  std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);

  std::string instance_identity_;
  std::shared_ptr<config::DynamicConfigProvider> config_provider_;
  std::vector<std::function<void(const config::DynamicConfiguration&)>> dynamic_config_callbacks_;

  std::string statsd_addr_, dogstatsd_addr_, tagged_statsd_addr_, carbon_addr_, otel_tracing_addr_;
  std::vector<CleanupFunc> cleanup_funcs_;
};

// The collector's instance identity: cluster name, namespace and pod name (or host name), each only when not
// empty, and the UUID text, joined by "/".
std::string InstanceIdentity(const env::Env& env, std::string_view uuid_text);

}  // namespace quorv::server

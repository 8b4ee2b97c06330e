#include "server/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "base/errors/multi_error.h"
#include "core/handlers/clock.h"
#include "core/handlers/health.h"
#include "core/handlers/local_addr.h"
#include "core/handlers/profiling.h"
#include "core/http/listener.h"
#include "core/instrument/build_reporter.h"
#include "core/log/sampler.h"
#include "core/os/thread_name.h"
#include "core/uuid/uuid.h"
#include "delivery/appender/appender.h"
#include "delivery/metricencoding/encoder.h"
#include "discovery/default_labels.h"
#include "server/memory_limit.h"

namespace quorv::server {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kListenerKeepAlive{10};
// How long a scrape's payload waits for those of other scrapes to share a request with it.
constexpr std::chrono::milliseconds kSendLinger{100};

// The event loop serves HTTP and runs timers; handlers are short, so a few threads are enough for the
// collector's own endpoints. Components with heavy work bring their own bounded pools.
size_t NumServingThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<size_t>(n == 0 ? 2 : n / 2, 2, 4);
}

http::Handler RenderHandler(instrument::prom::RenderFunc render) {
  return [render = std::move(render)](http::Request&, http::Response& response) {
    response.headers().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    response.body() = render();
  };
}

}  // namespace

std::string InstanceIdentity(const env::Env& env, std::string_view uuid_text) {
  std::string out;
  for (const std::string* part :
       {&env.kubernetes_cluster_name, &env.kubernetes_namespace_name, &env.PodNameOrHostname()}) {
    if (part->empty()) continue;
    out += *part;
    out += '/';
  }
  out += uuid_text;
  return out;
}

Server::Server(log::Logger logger, log::LoggerConfig logger_config, RunOptions opts)
    : run_opts_(std::move(opts)),
      config_(run_opts_.config),
      raw_cfg_(run_opts_.raw_cfg),
      logger_(std::move(logger)),
      logger_config_(std::move(logger_config)),
      work_(asio::make_work_guard(io_)) {}

Server::~Server() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

Result<std::unique_ptr<Server>> Server::New(log::Logger logger, log::LoggerConfig logger_config, RunOptions opts) {
  if (!opts.env_loader) opts.env_loader = env::OSEnvVarLoader;
  std::unique_ptr<Server> s(new Server(std::move(logger), std::move(logger_config), std::move(opts)));
  s->env_ = env::GetEnv(s->logger_, s->run_opts_.env_loader);
  s->sampled_logger_ = log::WithLowSampling(s->logger_);
  s->router_ = std::make_unique<http::Router>();
  s->mux_ = std::make_unique<http::ServeMux>();
  for (size_t i = 0, n = NumServingThreads(); i < n; ++i) {
    s->threads_.emplace_back([io = &s->io_, i] {
      os::SetThreadName(fmt::format("http-{}", i));
      io->run();
    });
  }
  if (auto r = s->CreateInstrumentOpts(); !r) return Fail(errors::Propagate(r.error()));
  if (auto r = s->RegisterRoutes(); !r) return Fail(errors::Propagate(r.error()));
  return s;
}

Result<std::unique_ptr<http::Server>> Server::ServeOn(const std::string& address, http::Handler handler,
                                                      std::string_view what, std::string* bound) {
  auto listener = http::NewTCPListener(io_.get_executor(), address, kListenerKeepAlive);
  if (!listener) return Fail(listener.error());
  http::ServerOptions options;
  options.handler = std::move(handler);
  options.logger = logger_;
  options.conn_context = handlers::ConnContextWithLocalAddr;
  auto server = http::Server::New(io_.get_executor(), std::move(options));
  if (!server) return Fail(server.error());
  if (bound) *bound = (*listener)->AddrString();
  logger_.Info(fmt::format("serving {}", what), {log::String("listenAddress", address)});
  log::Logger logger = logger_;
  std::string name(what);
  (*server)->Serve(std::move(*listener), [logger, name](Error err) {
    if (err && !http::IsServerClosed(err)) logger.Fatal(fmt::format("could not serve {}", name), {log::Err(err)});
  });
  return std::move(*server);
}

Result<void> Server::CreateInstrumentOpts() {
  std::vector<std::pair<std::string, instrument::prom::RenderFunc>> routes;
  auto registrar = [&routes](std::string path, instrument::prom::RenderFunc render) {
    routes.emplace_back(std::move(path), std::move(render));
  };
  auto pair = instrument::pair::NewInstrumentOptionsPair(config_.metrics, registrar, logger_, sampled_logger_);
  if (!pair) return Fail(pair.error());
  instrument_ = std::move(*pair);

  // Both registries' paths go on one listener: the main one, or the Prometheus listen address.
  http::ServeMux* target = mux_.get();
  if (!instrument_.prometheus_listen_address.empty()) {
    metrics_mux_ = std::make_unique<http::ServeMux>();
    target = metrics_mux_.get();
  }
  for (auto& [path, render] : routes) {
    if (auto r = target->Handle(path, RenderHandler(std::move(render))); !r) {
      return Fail(errors::WithMessage(r.error(), "could not connect to metrics"));
    }
  }
  if (metrics_mux_) {
    auto server =
        ServeOn(instrument_.prometheus_listen_address, metrics_mux_->AsHandler(), "prometheus metrics", nullptr);
    if (!server) {
      return Fail(errors::WithMessage(errors::WithMessage(server.error(), "prometheus handler listen address error"),
                                      "could not connect to metrics"));
    }
    metrics_server_ = std::move(*server);
    http::Server* ms = metrics_server_.get();
    instrument_.options.closers->push_back([ms]() -> Error {
      ms->Close();
      return {};
    });
  }
  return {};
}

Result<void> Server::RegisterRoutes() {
  if (auto r = handlers::RegisterHealthAndReadyRoutes(sampled_logger_, ready_, *router_); !r) return r;
  auto change = handlers::RegisterLogChangeEndpoint(logger_config_.level, *router_, {logger_, sampled_logger_},
                                                    handlers::NewAsioClock(io_.get_executor()));
  if (!change) return Fail(change.error());
  log_change_ = std::move(*change);
  profiling_ = std::make_unique<handlers::ProfilingHandlers>(config_.debug.expose_debug_pages_on_all_interfaces);
  if (auto r = profiling_->Register(*mux_); !r) return r;
  return mux_->Handle("/", router_->AsHandler());
}

Result<void> Server::Start() {
  auto result = StartSteps();
  if (!result) Stop();
  return result;
}

Result<void> Server::StartSteps() {
  if (auto r = StartMainListener(); !r) return r;
  if (auto r = StartInstrumentation(); !r) return r;
  if (auto r = SetupMemoryLimit(); !r) return r;
  // Kubernetes access and the backend connection pool join here with their components; the metrics backend
  // refuses the backend types it cannot serve yet.
  if (auto r = StartMetricsBackend(); !r) return r;
  if (auto r = StartRegexCacheAndEncoder(); !r) return r;
  StartIdentityAndDynamicConfig();
  // Datadog forwarding and the gateway backend with its self-scrape join here.
  if (auto r = StartDefaultLabelsAndDiscovery(); !r) return r;
  // Kubernetes discovery, traces, push endpoints, line protocols and debug pages follow here in that order.
  SignalReady();
  return {};
}

Result<void> Server::StartMainListener() {
  std::string bound;
  auto server = ServeOn(config_.listen_address, mux_->AsHandler(), "collector HTTP", &bound);
  if (!server) {
    return Fail(
        errors::WithMessagef(server.error(), "could not start collector HTTP listener: {}", config_.listen_address));
  }
  http_server_ = std::move(*server);
  AddCleanup([this]() -> Error {
    logger_.Info("stopping collector server");
    http_server_->Close();
    return {};
  });
  return {};
}

Result<void> Server::StartInstrumentation() {
  AddCleanup([this] { return instrument_.options.Close(); });
  build_reporter_ = instrument::NewBuildReporter(instrument_.options.default_options);
  if (Error err = build_reporter_->Start()) {
    return Fail(errors::WithMessage(err, "unable to start build reporter"));
  }
  logger_.Info("created build reporter");
  AddCleanup([this] { return build_reporter_->Stop(); });
  return {};
}

Result<void> Server::SetupMemoryLimit() {
  if (!config_.performance.EnforceSoftMemoryLimitOrDefault()) return {};
  auto percent = config_.performance.ReservedMemoryPercentOrDefault();
  if (!percent) return Fail(percent.error());
  double ratio = double(100 - *percent) / 100;
  auto available = AvailableMemory();
  if (!available) {
    logger_.Error("failed to set memory limit", {log::Err(available.error())});
    return {};
  }
  auto limit = uint64_t(double(*available) * ratio);
  SetSoftMemoryLimit(limit);
  logger_.Info("runtime memory limit", {log::Uint("resolvedMemoryLimit", limit)});
  return {};
}

Result<void> Server::StartMetricsBackend() {
  // The connection pool of the gRPC backend types joins here with the metrics ingester client.
  auto backend = delivery::components::MetricsBackend::New(config_, env_, instrument_.options);
  if (!backend) return Fail(errors::WithMessage(backend.error(), "cannot start metrics backend"));
  metrics_backend_ = std::move(*backend);
  AddCleanup([this]() -> Error {
    metrics_backend_->Close();
    return {};
  });
  return {};
}

Result<void> Server::StartRegexCacheAndEncoder() {
  regex_cache_ = relabel::NewRegexCache();
  auto encoder =
      delivery::metricencoding::PayloadEncoderForBackend(instrument_.options.default_options, config_.backend);
  if (!encoder) {
    return Fail(errors::WithMessage(errors::Propagate(encoder.error()), "cannot create encoder for metrics"));
  }
  encoder_ = std::move(*encoder);
  return {};
}

void Server::StartIdentityAndDynamicConfig() {
  uuid::UUID id = uuid::New();
  instance_identity_ = server::InstanceIdentity(env_, id.String());
  config_provider_ = std::make_shared<config::DynamicConfigProvider>(
      config_, labels::Labels::FromStrings("quorvcollector_id", instance_identity_));
  dynamic_config_callbacks_.push_back(
      [p = config_provider_](const config::DynamicConfiguration& c) { p->UpdateDynamicConfig(c); });
}

namespace {

// Stands in for an appender whose options cannot be built. The options are checked once at start-up, so this is
// reached only if that check and a later build disagree; every call reports the failure instead of losing
// samples silently.
class FailingAppender final : public scrape::OptimizedAppender {
 public:
  explicit FailingAppender(Error err) : err_(std::move(err)) {}
  Error Add(scrape::ExposureFormat, const scrape::Metadata&, const labels::Labels&, int64_t, double) override {
    return err_;
  }
  Error AddHistogram(scrape::ExposureFormat, const scrape::Metadata&, const labels::Labels&, int64_t,
                     model::histogram::Histogram*, model::histogram::FloatHistogram*) override {
    return err_;
  }
  Error FlushAndWait() override { return err_; }

 private:
  Error err_;
};

}  // namespace

delivery::appender::Options Server::ScrapeAppenderOptions() const {
  delivery::appender::Options o;
  o.instrument_opts = instrument_.options.default_options;
  if (metrics_backend_->PromRemoteClient()) {
    o.prom_client = metrics_backend_->PromRemoteClient();
  } else {
    o.metrics_client = metrics_backend_->TenantMetricsClient();
  }
  o.config_provider = config_provider_;
  o.encoder = config_.backend.tenant_metrics_noop_encoder ? delivery::metricencoding::NewNoopEncoder() : encoder_;
  o.use_legacy_proto = config_.backend.type == "prometheusRemoteWrite" &&
                       config_.backend.prometheus_remote_write.use_legacy_proto.value_or(false);
  o.pool = payload_pool_;
  o.executor = metrics_backend_->SendExecutor();
  return o;
}

Result<void> Server::StartDefaultLabelsAndDiscovery() {
  auto labels = discovery::getDefaultLabels(config_.labels.defaults, config_.labels.file);
  if (!labels) return Fail(errors::WithMessage(labels.error(), "failed to set default labels"));
  default_labels_ = std::move(*labels);
  if (!config_.discovery.prometheus.enabled) return {};

  delivery::appender::ScrapeAppenderOptions probe{ScrapeAppenderOptions(), debug_sample_counter_};
  if (auto a = delivery::appender::NewAppender(probe); !a) {
    return Fail(errors::WithMessage(a.error(), "cannot create scrape appenders"));
  }
  // The scrapes of all targets share their requests. Closed after discovery has stopped (clean-ups run in
  // reverse), so the last flushes of the scrape loops still go out.
  auto coalescer = delivery::appender::NewSendCoalescer(probe.options, kSendLinger);
  if (!coalescer) return Fail(errors::WithMessage(coalescer.error(), "cannot create scrape appenders"));
  send_coalescer_ = std::move(*coalescer);
  AddCleanup([this]() -> Error {
    send_coalescer_->Close();
    return {};
  });
  scrape::AppenderFactoryFn factory = [this](const scrape::Target&, const scrape::ScrapeConfig& sc) {
    delivery::appender::ScrapeAppenderOptions opts{ScrapeAppenderOptions(), debug_sample_counter_, send_coalescer_};
    opts.options.scrape_interval = sc.scrape_interval;
    auto a = delivery::appender::NewAppender(std::move(opts));
    if (!a) return std::shared_ptr<scrape::OptimizedAppender>(std::make_shared<FailingAppender>(a.error()));
    return *a;
  };
  discovery::PrometheusDiscoveryExtras extras;
  extras.configDir = run_opts_.config_dir;
  extras.extendedOptions = instrument_.options.extended_options;
  // Report series carry the instance identity, and scrapes the collector's user agent.
  extras.configProvider = config_provider_;
  auto pd = discovery::PrometheusDiscovery::Start(config_, default_labels_, std::move(factory),
                                                  instrument_.options.default_options, logger_, std::move(extras));
  if (!pd) return Fail(pd.error());
  prometheus_discovery_ = std::move(*pd);
  if (prometheus_discovery_) {
    AddCleanup([this]() -> Error {
      prometheus_discovery_->Stop();
      return {};
    });
  }
  return {};
}

void Server::SignalReady() {
  if (run_opts_.ready_ch) run_opts_.ready_ch->Send(std::monostate{});
  ready_->store(true);
}

std::string Server::ListenerAddress() const { return http_server_ ? http_server_->ListenerAddress() : ""; }

void Server::Stop() {
  while (!cleanup_funcs_.empty()) {
    CleanupFunc fn = std::move(cleanup_funcs_.back());
    cleanup_funcs_.pop_back();
    if (Error err = fn()) logger_.Warn("error during shutdown", {log::Err(err)});
  }
}

Result<void> Server::Run() {
  if (auto r = Start(); !r) return Fail(errors::Propagate(r.error()));
  os::WaitForInterrupt(logger_, run_opts_.interrupt_opts);

  std::promise<void> stopped;
  std::thread watchdog([this, done = stopped.get_future()]() mutable {
    if (done.wait_for(kShutdownTimeout) == std::future_status::timeout) {
      logger_.Fatal("collector did not stop within the shutdown timeout", {log::Duration("timeout", kShutdownTimeout)});
    }
  });
  Stop();
  stopped.set_value();
  watchdog.join();
  return {};
}

}  // namespace quorv::server

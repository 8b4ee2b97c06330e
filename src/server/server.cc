/*
 * Builds the collector around one event loop and one loaded configuration. New starts the serving
 * threads, sets up self-instrumentation and routes, and fills the shared context; Start then walks
 * the list from Steps, whose entries may return a component to stop later. Steps hand results on
 * through the context and through members such as the identity and the listener address, so their
 * order matters. Run adds the wait for an interrupt and a watchdog around Stop.
 */
#include "server/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "core/handlers/clock.h"
#include "core/handlers/health.h"
#include "core/handlers/local_addr.h"
#include "core/handlers/profiling.h"
#include "core/http/listener.h"
#include "core/instrument/build_reporter.h"
#include "core/kube/access.h"
#include "core/log/sampler.h"
#include "core/os/thread_name.h"
#include "core/uuid/uuid.h"
#include "delivery/components/backend_pool.h"
#include "delivery/components/gateway_backend.h"
#include "delivery/components/metrics_backend.h"
#include "delivery/components/scrape_appenders.h"
#include "delivery/grpc/client_metrics.h"
#include "delivery/metricencoding/encoder.h"
#include "discovery/default_labels.h"
#include "discovery/kubernetes/processor_startup.h"
#include "discovery/prometheus_discovery.h"
#include "discovery/self_scrape.h"
#include "endpoints/datadog/start.h"
#include "endpoints/debug/start.h"
#include "endpoints/push/push_endpoints.h"
#include "endpoints/signalfx/start.h"
#include "lines/handler.h"
#include "lines/wavefront_handler.h"
#include "retry/buffer.h"
#include "scrape/relabel/regex_cache.h"
#include "server/memory_limit.h"
#include "traces/boot/start.h"

namespace quorv::server {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kListenerKeepAlive{10};

// The event loop serves HTTP and runs timers; handlers are short, so a few threads are enough for the
// collector's own endpoints. Components with heavy work bring their own bounded pools.
size_t NumServingThreads() {
  // hardware_concurrency returns 0 when the count is unknown, hence the fallback to 2. Half the
  // cores are then held between 2 and 4: 1 core gives 2, 6 give 3 and 32 give 4.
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
  // A kept part brings its own slash, so empty names leave no doubled one: "prod", "" and "node1"
  // with the UUID text "U" give "prod/node1/U".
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
      logger_(std::move(logger)),
      logger_config_(std::move(logger_config)),
      work_(asio::make_work_guard(io_)),
      components_(logger_) {}

Server::~Server() {
  // Components hold on to the event loop: they stop while it still runs.
  Stop();
  // Dropping the work guard and stopping the loop make run() return in the serving threads. They
  // must be joined before the members go: they use io_ through a raw pointer, and destroying a
  // joinable std::thread ends the process.
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

Result<std::unique_ptr<Server>> Server::New(log::Logger logger, log::LoggerConfig logger_config, RunOptions opts) {
  if (!opts.config) return Fail(errors::New("the server needs a loaded configuration"));
  if (!opts.env_loader) opts.env_loader = env::OSEnvVarLoader;
  // The constructor is private, so std::make_unique cannot reach it. From here on an early return
  // destroys the server, whose destructor joins the threads started below.
  std::unique_ptr<Server> s(new Server(std::move(logger), std::move(logger_config), std::move(opts)));
  s->env_ = env::GetEnv(s->logger_, s->run_opts_.env_loader);
  s->sampled_logger_ = log::WithLowSampling(s->logger_);
  s->router_ = std::make_unique<http::Router>();
  s->mux_ = std::make_unique<http::ServeMux>();
  // The threads start while there is nothing to serve yet; the work guard taken in the constructor
  // keeps run() from returning at once.
  for (size_t i = 0, n = NumServingThreads(); i < n; ++i) {
    s->threads_.emplace_back([io = &s->io_, i] {
      os::SetThreadName(fmt::format("http-{}", i));
      io->run();
    });
  }
  // This has to come before the context is filled, because ctx.instrument copies the options it
  // builds. It may also open the separate metrics listener, so a bad address there fails New, not
  // Start.
  if (auto r = s->CreateInstrumentOpts(); !r) return Fail(errors::Propagate(r.error()));
  if (auto r = s->RegisterRoutes(); !r) return Fail(errors::Propagate(r.error()));

  component::ServerContext& ctx = s->ctx_;
  ctx.executor = s->io_.get_executor();
  // The router and the environment go in as plain pointers to what this server owns, so they are
  // valid only while the server lives.
  ctx.router = s->router_.get();
  ctx.instrument = s->instrument_.options;
  ctx.env = &s->env_;
  ctx.env_loader = s->run_opts_.env_loader;
  ctx.logger = s->logger_;
  ctx.config_dir = s->run_opts_.config_dir;
  ctx.payload_pool = std::make_shared<proto::Pool>();
  return s;
}

// Only the list is built here; the bodies run later, in Start, so a step sees the members and
// context entries that earlier steps filled in. Stopping goes the other way round: the main
// listener, being first, closes last. A step that returns null adds nothing to stop.
std::vector<Step> Server::Steps() {
  using Cfg = config::Configuration;
  using Ctx = component::ServerContext;
  return {
      {"main listener", [this](const Cfg& c, Ctx&) { return StartMainListener(c.listen_address); }},
      {"instrument options",
       [](const Cfg&, Ctx& ctx) -> Result<component::ComponentPtr> {
         // Being early in the list, the options close after the components of later steps, which
         // may still report while they stop.
         return component::FromStop("instrument options", [opts = ctx.instrument] { return opts.Close(); });
       }},
      {"build reporter", [this](const Cfg&, Ctx&) { return StartBuildReporter(); }},
      {"memory limit", [this](const Cfg& c, Ctx&) { return SetupMemoryLimit(c.performance); }},
      {"kubernetes access",
       [](const Cfg& c, Ctx& ctx) { return kube::StartKubernetesAccess(c.kubernetes.client, ctx); }},
      {"backend connection pool",
       [this](const Cfg& c, Ctx& ctx) {
         return delivery::components::StartBackendPool(c.backend, ctx, grpc_interceptors_);
       }},
      {"metrics backend",
       [](const Cfg& c, Ctx& ctx) {
         return delivery::components::StartMetricsBackend(c, ctx, retry::NewMetricsRetryBuffer);
       }},
      {"regex cache", [](const Cfg&, Ctx& ctx) { return relabel::StartRegexCache(ctx); }},
      {"encoder", [](const Cfg& c, Ctx& ctx) { return delivery::components::StartEncoder(c.backend, ctx); }},
      {"dynamic configuration",
       [this](const Cfg& c, Ctx&) { return StartIdentityAndDynamicConfig(c.scrape, c.dynamic); }},
      {"datadog forwarding",
       [](const Cfg& c, Ctx& ctx) -> Result<component::ComponentPtr> {
         std::shared_ptr<endpoints::datadog::DynamicForwardFilterProvider> provider;
         auto started = endpoints::datadog::StartDatadogForwarding(c.datadog_forwarding, ctx, &provider);
         // The gateway poller reloads the name lists after the provider's own update.
         if (started && provider) {
           // The callback shares ownership of the filter provider and so keeps it alive. It has to
           // land behind the callback that the "dynamic configuration" step pushes, which is why
           // that step comes earlier.
           ctx.dynamic_config_callbacks.push_back(
               [provider](const config::DynamicConfiguration& d) { provider->LoadFromConfig(d); });
         }
         return started;
       }},
      {"gateway backend",
       [this](const Cfg& c, Ctx& ctx) { return delivery::components::StartGatewayBackend(c, ctx, collector_id_); }},
      {"self scrape",
       [this](const Cfg& c, Ctx& ctx) {
         // Both arguments come from earlier steps: the main listener sets listener_address_, and
         // the dynamic configuration step sets instance_identity_. Moved ahead of either, this
         // step would be given an empty string.
         return discovery::StartSelfScrape(c, ctx, instance_identity_, listener_address_);
       }},
      {"default labels", [](const Cfg& c, Ctx& ctx) { return discovery::StartDefaultLabels(c.labels, ctx); }},
      {"prometheus discovery",
       [](const Cfg& c, Ctx& ctx) {
         auto started = discovery::PrometheusDiscovery::StartComponent(
             {c.discovery.prometheus, c.scrape, c.jobs}, ctx, [&c, &ctx](const instrument::Options& opts) {
               // The factory captures the configuration and the context by reference. Start passes
               // *config_ and ctx_, which belong to the server and outlive the started components.
               return delivery::components::ScrapeAppenders::New(c.backend, ctx, opts);
             });
         // The debug pages show its scraper's targets.
         if (started && *started) {
           // The cast gives null for a component of another type, and then no viewer is listed.
           // The stored pointer is valid only while the discovery component lives; the debug pages
           // start later and therefore stop before it.
           if (auto* d = dynamic_cast<discovery::PrometheusDiscovery*>(started->get())) {
             ctx.target_viewers.push_back(&d->TargetViewer());
           }
         }
         return started;
       }},
      {"kubernetes discovery",
       [](const Cfg& c, Ctx& ctx) {
         return discovery::kubernetes::StartKubernetesDiscovery(c, ctx, [&c, &ctx](const instrument::Options& opts) {
           return delivery::components::ScrapeAppenders::New(c.backend, ctx, opts);
         });
       }},
      {"tracing", [this](const Cfg& c, Ctx& ctx) { return traces::boot::StartTracing(c, ctx, &otel_tracing_addr_); }},
      {"push endpoints", [](const Cfg& c, Ctx& ctx) { return endpoints::push::StartPushEndpoints(c, ctx); }},
      {"signalfx", [](const Cfg& c, Ctx& ctx) { return endpoints::signalfx::StartSignalFX(c, ctx); }},
      {"pushgateway",
       [](const Cfg& c, Ctx& ctx) { return endpoints::push::StartPushgateway(c.push.pushgateway, ctx); }},
      {"line protocols",
       [this](const Cfg& c, Ctx& ctx) { return lines::StartLineProtocols(c.push, ctx, &line_handlers_); }},
      {"wavefront", [](const Cfg& c, Ctx& ctx) { return lines::StartWavefrontHandler(c.push.wavefront, ctx); }},
      {"debug pages",
       [this](const Cfg& c, Ctx& ctx) {
         // line_handlers_ is read when this step runs, after the line protocols step has had its
         // chance to fill it; placed earlier, the pages would get an empty list.
         return endpoints::debug::StartDebugPages(c, ctx, run_opts_.raw_cfg, line_handlers_);
       }},
      {"readiness", [this](const Cfg&, Ctx&) { return SignalReady(); }},
  };
}

// Opens the listener, gives it to a new HTTP server and returns that server already serving. A
// failure up to that point goes back to the caller. An error that ends serving later reaches the
// callback, where there is no caller left to return it to, so it is logged as fatal unless it just
// reports the server's own close.
Result<std::unique_ptr<http::Server>> Server::ServeOn(const std::string& address, http::Handler handler,
                                                      std::string_view what) {
  auto listener = http::NewTCPListener(io_.get_executor(), address, kListenerKeepAlive);
  if (!listener) return Fail(listener.error());
  http::ServerOptions options;
  options.handler = std::move(handler);
  options.logger = logger_;
  options.conn_context = handlers::ConnContextWithLocalAddr;
  auto server = http::Server::New(io_.get_executor(), std::move(options));
  if (!server) return Fail(server.error());
  logger_.Info(fmt::format("serving {}", what), {log::String("listenAddress", address)});
  // The callback can run after this call has returned, so it takes copies; what is merely a view
  // of the caller's text.
  log::Logger logger = logger_;
  std::string name(what);
  (*server)->Serve(std::move(*listener), [logger, name](Error err) {
    if (err && !http::IsServerClosed(err)) logger.Fatal(fmt::format("could not serve {}", name), {log::Err(err)});
  });
  return std::move(*server);
}

Result<void> Server::CreateInstrumentOpts() {
  std::vector<std::pair<std::string, instrument::prom::RenderFunc>> routes;
  // The paths are collected first and registered below, because the multiplexer they belong on
  // depends on prometheus_listen_address, known only once the pair is built.
  auto registrar = [&routes](std::string path, instrument::prom::RenderFunc render) {
    routes.emplace_back(std::move(path), std::move(render));
  };
  // The reporters complete their section with its defaults: they get a copy, the loaded configuration stays.
  instrument::MetricsConfiguration metrics = config_->metrics;
  auto pair = instrument::pair::NewInstrumentOptionsPair(metrics, registrar, logger_, sampled_logger_);
  if (!pair) return Fail(pair.error());
  instrument_ = std::move(*pair);
  // The backend connections' call metrics show on /metrics-extended, so only where that registry exists.
  if (instrument_.extended_registry) {
    auto grpc_metrics = delivery::grpc::ClientMetrics::New();
    if (!grpc_metrics) return Fail(grpc_metrics.error());
    if (Error err = (*grpc_metrics)->Register(*instrument_.extended_registry)) return Fail(err);
    grpc_interceptors_ = (*grpc_metrics)->Interceptors();
  }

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
    auto server = ServeOn(instrument_.prometheus_listen_address, metrics_mux_->AsHandler(), "prometheus metrics");
    if (!server) {
      return Fail(errors::WithMessage(errors::WithMessage(server.error(), "prometheus handler listen address error"),
                                      "could not connect to metrics"));
    }
    metrics_server_ = std::move(*server);
    http::Server* ms = metrics_server_.get();
    // The closer keeps a plain pointer. metrics_server_ owns the server until destruction, and the
    // destructor calls Stop before the members go.
    instrument_.options.closers->push_back([ms]() -> Error {
      ms->Close();
      return {};
    });
  }
  return {};
}

// Lays out two levels of routing for the main listener. Health, readiness and log-level paths go
// on the router and profiling paths directly on the multiplexer, whose "/" pattern passes what
// nothing else matched on to the router. The readiness handler shares ready_, the flag that
// SignalReady sets.
Result<void> Server::RegisterRoutes() {
  if (auto r = handlers::RegisterHealthAndReadyRoutes(sampled_logger_, ready_, *router_); !r) return r;
  auto change = handlers::RegisterLogChangeEndpoint(logger_config_.level, *router_, {logger_, sampled_logger_},
                                                    handlers::NewAsioClock(io_.get_executor()));
  if (!change) return Fail(change.error());
  log_change_ = std::move(*change);
  profiling_ = std::make_unique<handlers::ProfilingHandlers>(config_->debug.expose_debug_pages_on_all_interfaces);
  if (auto r = profiling_->Register(*mux_); !r) return r;
  return mux_->Handle("/", router_->AsHandler());
}

Result<void> Server::Start() { return components_.Start(Steps(), *config_, ctx_); }

Result<component::ComponentPtr> Server::StartMainListener(const std::string& listen_address) {
  auto server = ServeOn(listen_address, mux_->AsHandler(), "collector HTTP");
  if (!server) {
    return Fail(errors::WithMessagef(server.error(), "could not start collector HTTP listener: {}", listen_address));
  }
  // With port 0 the system picks the port, so the address is read back from the server instead of
  // being taken from the configuration.
  listener_address_ = (*server)->ListenerAddress();
  return component::FromStop("collector HTTP server",
                             [this, s = std::shared_ptr<http::Server>(std::move(*server))]() -> Error {
                               logger_.Info("stopping collector server");
                               s->Close();
                               return {};
                             });
}

Result<component::ComponentPtr> Server::StartBuildReporter() {
  std::shared_ptr<instrument::Reporter> reporter = instrument::NewBuildReporter(ctx_.instrument.default_options);
  if (Error err = reporter->Start()) return Fail(errors::WithMessage(err, "unable to start build reporter"));
  logger_.Info("created build reporter");
  return component::FromStop("build reporter", [reporter] { return reporter->Stop(); });
}

// A bad percentage fails the start-up, but only when the limit is switched on. Memory that cannot
// be determined is merely logged, and the collector goes on without setting a soft limit. There is
// nothing to stop later, so success returns null.
Result<component::ComponentPtr> Server::SetupMemoryLimit(const config::PerformanceConfiguration& performance) {
  if (!performance.EnforceSoftMemoryLimitOrDefault()) return nullptr;
  auto percent = performance.ReservedMemoryPercentOrDefault();
  if (!percent) return Fail(percent.error());
  // The reserved share comes off the available memory: 25 percent reserved of 1073741824 bytes
  // gives a ratio of 0.75 and a limit of 805306368.
  double ratio = double(100 - *percent) / 100;
  auto available = AvailableMemory();
  if (!available) {
    logger_.Error("failed to set memory limit", {log::Err(available.error())});
    return nullptr;
  }
  auto limit = uint64_t(double(*available) * ratio);
  SetSoftMemoryLimit(limit);
  logger_.Info("runtime memory limit", {log::Uint("resolvedMemoryLimit", limit)});
  return nullptr;
}

Result<component::ComponentPtr> Server::StartIdentityAndDynamicConfig(
    const config::ScrapeConfiguration& scrape, const std::optional<config::DynamicConfiguration>& dynamic) {
  collector_id_ = uuid::New();
  // The namespace is spelled out because inside the class the bare name finds the member
  // InstanceIdentity(), which takes no arguments.
  instance_identity_ = server::InstanceIdentity(env_, collector_id_.String());
  ctx_.config_provider = std::make_shared<config::DynamicConfigProvider>(
      scrape, dynamic, labels::Labels::FromStrings("quorvcollector_id", instance_identity_), env_.user_agent);
  // The provider's own update comes first among the gateway poller's callbacks.
  ctx_.dynamic_config_callbacks.push_back([provider = ctx_.config_provider](const config::DynamicConfiguration& cfg) {
    provider->UpdateDynamicConfig(cfg);
  });
  return nullptr;
}

// As the last step, it runs only after the steps before it have succeeded. Without a ready_ch just
// the flag is set.
Result<component::ComponentPtr> Server::SignalReady() {
  if (run_opts_.ready_ch) run_opts_.ready_ch->Send(std::monostate{});
  ready_->store(true);
  return nullptr;
}

void Server::Stop() { components_.Stop(); }

Result<void> Server::Run() {
  if (auto r = Start(); !r) return Fail(errors::Propagate(r.error()));
  os::WaitForInterrupt(logger_, run_opts_.interrupt_opts);

  // The watchdog covers Stop alone, which runs on this thread and may block; the time spent
  // waiting for the interrupt does not count.
  std::promise<void> stopped;
  std::thread watchdog([this, done = stopped.get_future()]() mutable {
    os::SetThreadName("stop-watchdog");
    if (done.wait_for(kShutdownTimeout) == std::future_status::timeout) {
      logger_.Fatal("collector did not stop within the shutdown timeout", {log::Duration("timeout", kShutdownTimeout)});
    }
  });
  Stop();
  // Setting the value wakes the watchdog at once. Without it, join would wait out the 60 seconds
  // and the watchdog would report a timeout for a stop that had finished.
  stopped.set_value();
  watchdog.join();
  return {};
}

}  // namespace quorv::server

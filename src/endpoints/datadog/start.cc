/*
 * Brings Datadog forwarding up as one component and takes it down again. StartDatadogForwarding
 * creates the name filter, then InitDatadogForwarder fills the component with router, forwarder
 * and server, and serving begins last. When a step fails the component is only partly filled, so
 * Stop has to cope with missing members.
 */
#include "endpoints/datadog/start.h"

#include "core/http/listener.h"
#include "core/http/router.h"
#include "core/http/server.h"
#include "endpoints/datadog/forwarder.h"
#include "endpoints/datadog/intake.h"

namespace quorv::endpoints::datadog {
namespace {

constexpr std::chrono::seconds kListenerKeepAlive{10};

class DatadogForwarding final : public component::Component {
 public:
  std::string_view Name() const override { return "datadog forwarding"; }
  Error Stop() override {
    // The server goes first, because its handlers pass payloads to the forwarder.
    if (server) server->Close();
    server.reset();
    if (forwarder) forwarder->Stop();
    return {};
  }

  std::shared_ptr<DynamicForwardFilterProvider> provider;
  // What requests are really judged by: either provider itself or a filter that matches
  // everything.
  std::shared_ptr<const ForwardingFilterProvider> serving_provider;
  // The routes hold its raw pointer. Declared before router and server, it is destroyed after
  // them.
  std::unique_ptr<Forwarder> forwarder;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
};

Result<void> InitDatadogForwarder(const config::DatadogForwardingConfiguration& cfg, component::ServerContext& ctx,
                                  DatadogForwarding& c) {
  if (auto r = cfg.Validate(); !r) return r;
  c.router = std::make_unique<http::Router>();
  auto listener = http::NewTCPListener(ctx.executor, cfg.listen_address, kListenerKeepAlive);
  if (!listener) return Fail(listener.error());
  const instrument::Options& opts = ctx.instrument.default_options;
  auto level = cfg.ZstdCompressionLevelOrDefault();
  if (!level) return Fail(level.error());
  ForwarderConfig fc;
  fc.endpoint = cfg.endpoint;
  fc.max_worker_queue_size_bytes = cfg.worker_max_queue_size_bytes;
  fc.max_inflight_requests_per_worker = cfg.worker_max_inflight_requests;
  fc.num_workers = cfg.workers_per_endpoint;
  fc.compression_level = static_cast<int>(*level);
  fc.timeout = cfg.timeout;
  auto forwarder = Forwarder::New(opts.MetricsScope(), opts.SampledLogger(), fc);
  if (!forwarder) return Fail(forwarder.error());
  c.forwarder = std::move(*forwarder);
  // With the dynamic filter off, provider still exists and is still handed to the caller, but
  // lists loaded into it do not change what is forwarded.
  if (cfg.disable_dynamic_filter) {
    c.serving_provider = std::make_shared<AlwaysMatchingProvider>();
  } else {
    c.serving_provider = c.provider;
  }
  if (auto r = RegisterDatadogForwardingHandler(c.serving_provider, c.forwarder.get(), opts, *c.router); !r) return r;
  http::ServerOptions so;
  so.handler = c.router->AsHandler();
  so.logger = ctx.logger;
  auto server = http::Server::New(ctx.executor, std::move(so));
  if (!server) return Fail(server.error());
  c.server = std::move(*server);
  log::Logger logger = ctx.logger;
  // The callback can run after this function has returned, so it holds its own copy of the logger.
  // An ordinary close is not logged.
  c.server->Serve(std::move(*listener), [logger](Error err) {
    if (err && !http::IsServerClosed(err)) logger.Info("datadog forwarder server shutting down", {log::Err(err)});
  });
  ctx.logger.Info("started datadog forwarder", {log::String("listenAddr", c.server->ListenerAddress()),
                                                log::String("targetEndpoint", cfg.endpoint)});
  return {};
}

}  // namespace

Result<component::ComponentPtr> StartDatadogForwarding(const config::DatadogForwardingConfiguration& cfg,
                                                       component::ServerContext& ctx,
                                                       std::shared_ptr<DynamicForwardFilterProvider>* provider_out) {
  // A disabled section is a success with a null component; cfg is not validated and provider_out
  // is left untouched.
  if (!cfg.enabled) return component::ComponentPtr();
  // Stays at its defaults when there is no configuration provider or no current configuration.
  config::DatadogProxyConfiguration lists;
  if (ctx.config_provider) {
    if (auto current = ctx.config_provider->Current()) lists = current->datadog_proxy_configuration;
  }
  auto c = std::make_unique<DatadogForwarding>();
  auto provider = DynamicForwardFilterProvider::New(ctx.logger, lists);
  if (!provider) return Fail(errors::WithMessage(provider.error(), "cannot create datadog dynamic forward filter"));
  c->provider = std::move(*provider);
  if (auto r = InitDatadogForwarder(cfg, ctx, *c); !r) {
    (void)c->Stop();
    return Fail(errors::WithMessage(r.error(), "could not initialize datadog forwarder"));
  }
  // Written only on success, so a caller never receives the provider of a failed start.
  if (provider_out) *provider_out = c->provider;
  return component::ComponentPtr(std::move(c));
}

}  // namespace quorv::endpoints::datadog

/*
 * Puts the push endpoints on the main router at start-up. StartPushEndpoints walks a table of
 * sections in order and calls the register function of each enabled one, while StartPushgateway
 * creates a client first and then registers its routes. Both stop at the first failure, and routes
 * added before it stay on the router. Both check the context only for an enabled endpoint, so a
 * server with all of them off starts without a backend, router or provider.
 */
#include "endpoints/push/push_endpoints.h"

#include "delivery/components/metrics_backend.h"
#include "endpoints/push/import_handler.h"
#include "endpoints/push/pushgateway.h"
#include "endpoints/push/write_handler.h"

namespace quorv::endpoints::push {
namespace {

using RegisterFunc = Result<void> (*)(delivery::components::MetricsBackend&, const config::Configuration&,
                                      const instrument::pair::Options&,
                                      std::shared_ptr<const config::ConfigurationProvider>, http::Router&);

// One row of the start-up table; failure is the text put before an error of register_func.
struct Endpoint {
  bool enabled;
  RegisterFunc register_func;
  std::string_view failure;
};

Error NeedsContext(const component::ServerContext& ctx) {
  // The callers dereference these pointers right after this check, so it has to come first.
  if (!ctx.metrics_backend || !ctx.router || !ctx.config_provider) {
    return errors::New("push endpoints need the metrics backend, the main router and the config provider");
  }
  // An empty Error tests false in the callers' if, which means nothing is missing.
  return {};
}

}  // namespace

Result<component::ComponentPtr> StartPushEndpoints(const config::Configuration& cfg, component::ServerContext& ctx) {
  const config::PushConfiguration& push = cfg.push;
  const Endpoint endpoints[] = {
      {push.prometheus_remote_write.enabled, RegisterRemoteWriteHandler, "cannot start prometheus remote writes"},
      {push.import_open_metrics.enabled, RegisterImportOpenMetricsHandler, "cannot start import openmetrics handler"},
      {push.import_prometheus.enabled, RegisterImportPrometheusHandler, "cannot start import prometheus handler"},
      {push.openmetrics.enabled, RegisterOpenMetricsHandler, "cannot start openmetrics handler"},
  };
  for (const Endpoint& endpoint : endpoints) {
    if (!endpoint.enabled) continue;
    if (Error err = NeedsContext(ctx)) return Fail(err);
    if (auto r = endpoint.register_func(*ctx.metrics_backend, cfg, ctx.instrument, ctx.config_provider, *ctx.router);
        !r) {
      return Fail(errors::WithMessage(r.error(), std::string(endpoint.failure)));
    }
  }
  return component::ComponentPtr();
}

Result<component::ComponentPtr> StartPushgateway(const config::PushEndpointConfiguration& pushgateway,
                                                 component::ServerContext& ctx) {
  if (pushgateway.enabled) {
    if (Error err = NeedsContext(ctx)) return Fail(err);
    auto client = ctx.metrics_backend->CreateMetricsClientForTenant("pushgateway", pushgateway.retry);
    if (!client) return Fail(client.error());
    auto r = RegisterRoutesForPushgateway(PushgatewayOptions{
        .router = ctx.router,
        .instrument_opts = ctx.instrument.default_options,
        .metrics_client = std::move(*client),
        .config = ctx.config_provider,
    });
    if (!r) return Fail(errors::WithMessage(r.error(), "cannot start pushgateway handlers"));
  }
  return component::ComponentPtr();
}

}  // namespace quorv::endpoints::push

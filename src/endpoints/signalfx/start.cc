/*
 * Starts the SignalFx endpoint: it checks that the components it depends on exist, forces the
 * message schema to register, then hands over to the handler's registration.
 */
#include "endpoints/signalfx/start.h"

#include "endpoints/signalfx/handler.h"
#include "endpoints/signalfx/schema.h"

namespace quorv::endpoints::signalfx {

Result<component::ComponentPtr> StartSignalFX(const config::Configuration& cfg, component::ServerContext& ctx) {
  // Disabled is a success with a null component, so callers must test the pointer as well as the
  // result.
  if (!cfg.push.signal_fx.enabled) return component::ComponentPtr();
  if (!ctx.metrics_backend || !ctx.router || !ctx.encoder) {
    return Fail(errors::New("cannot start signalfx handler: the metrics backend, router and encoder must start first"));
  }
  // The messages' schema joins the protobuf runtime with the endpoint.
  if (MessageDescriptor("DataPointUploadMessage") == nullptr) {
    return Fail(errors::New("cannot start signalfx handler: the message schema did not register"));
  }
  auto c = RegisterSignalFXHandler(*ctx.metrics_backend, cfg, ctx.instrument.default_options, ctx.config_provider,
                                   *ctx.router, ctx.encoder, ctx.payload_pool);
  if (!c) return Fail(errors::WithMessage(c.error(), "cannot start signalfx handler"));
  return c;
}

}  // namespace quorv::endpoints::signalfx

/*
 * Collects what the trace pipeline needs from the configuration and the server context, boots it,
 * and wraps the running result as a component whose stop step closes it.
 */
#include "traces/boot/start.h"

#include "delivery/components/grpc_client_conn_pool.h"
#include "traces/boot/boot.h"

namespace quorv::traces::boot {

Result<component::ComponentPtr> StartTracing(const config::Configuration& cfg, component::ServerContext& ctx,
                                             std::string* otel_grpc_address) {
  // A null component with no error means tracing is switched off; callers must tell it apart from
  // a failure.
  if (!cfg.spans.enabled) return nullptr;
  BootOpts opts;
  opts.spans_configuration = cfg.spans;
  opts.logger = ctx.logger;
  opts.instrument_options = ctx.instrument;
  if (ctx.env) opts.env = *ctx.env;
  opts.grpc_conn = ctx.backend_pool;
  opts.max_gatherer_interval_jitter = std::chrono::minutes(5);
  opts.default_labels = ctx.default_labels;
  // The provider is asked at every call, so a changed setting takes effect while running. With no
  // provider, collection stays enabled.
  opts.disable_span_collection_func = [provider = ctx.config_provider] {
    return provider && provider->DisableSpansCollection();
  };
  opts.span_batch_sender_config_source =
      std::make_shared<sender::ConfigSource>(std::make_shared<const sender::SpanBatchSenderConfig>());
  opts.tag_rules_source = sync::NewTagRulesSource();
  opts.executor = ctx.executor;

  auto booted = Boot(std::move(opts));
  if (!booted) return Fail(errors::WithMessage(booted.error(), "tracing boot failed"));
  // Read before the next line moves the result out of booted.
  if (otel_grpc_address) *otel_grpc_address = booted->otel_grpc_address;
  auto result = std::make_shared<BootResult>(std::move(*booted));
  return component::FromStop("tracing", [result]() -> Error {
    result->Close();
    return {};
  });
}

}  // namespace quorv::traces::boot

/*
 * Builds the setup for a trace receiver: a factory, the configuration that factory creates by
 * default with the wanted settings laid over it, and a pipeline id. The three builders take the
 * same path: make the factory, get its default configuration in its concrete type through
 * DefaultConfigOf, fill in the protocol settings, and move everything into a ReceiverSetup. No
 * socket is opened here; a caller does that later through the factory and the receiver it creates.
 */
#include "traces/receivers/inbound.h"

#include "traces/receivers/jaeger_receiver.h"
#include "traces/receivers/otelconfig.h"
#include "traces/receivers/otlp_receiver.h"
#include "traces/receivers/zipkin_receiver.h"

namespace quorv::traces::receivers::inbound {
namespace {

constexpr int64_t kOTLPGRPCReadBufferSize = 512 * 1024;

// Tests the type while base still owns the object, so on a mismatch base frees it and the caller
// gets null. Ownership passes to the returned pointer only after a match.
template <class C>
std::unique_ptr<C> DefaultConfigOf(const ReceiverFactory& factory) {
  std::unique_ptr<ReceiverConfig> base = factory.CreateDefaultConfig();
  auto* typed = dynamic_cast<C*>(base.get());
  if (!typed) return nullptr;
  (void)base.release();
  return std::unique_ptr<C>(typed);
}

}  // namespace

Result<ReceiverSetup> NewOtelReceiverConfig(const config::OTelReceiverConfiguration& otel) {
  auto factory = NewOTLPFactory();
  auto cfg = DefaultConfigOf<OTLPReceiverConfig>(*factory);
  if (!cfg) return Fail(errors::New("otlp receiver factory gave a configuration of another type"));
  if (otel.enabled) {
    // Starts from the factory's gRPC defaults where it has them, so settings not named below keep
    // their values.
    GRPCServerSettings grpc = cfg->grpc.value_or(GRPCServerSettings{});
    grpc.net_addr = NetAddr{otel.ListenAddressOrDefault(), "tcp"};
    grpc.read_buffer_size = kOTLPGRPCReadBufferSize;
    if (otel.max_streams != 0) grpc.max_concurrent_streams = otel.max_streams;
    cfg->grpc = std::move(grpc);
  } else {
    // A protocol that is switched off has to be cleared, or one present in the defaults would stay
    // on.
    cfg->grpc.reset();
  }
  if (otel.http_enabled) {
    OTLPHTTPConfig http = cfg->http.value_or(OTLPHTTPConfig{});
    http.server.endpoint = otel.HTTPListenAddressOrDefault();
    http.server.transport = "tcp";
    http.server.read_header_timeout = {};
    http.server.write_timeout = {};
    http.server.read_timeout = {};
    http.server.idle_timeout.reset();
    http.traces_url_path = "/v1/traces";
    http.metrics_url_path = "/v1/metrics";
    http.logs_url_path = "/v1/logs";
    cfg->http = std::move(http);
  } else {
    cfg->http.reset();
  }
  return ReceiverSetup{std::move(factory), std::move(cfg), PipelineID{"traces", "otlp"}};
}

Result<ReceiverSetup> NewJaegerReceiverConfig(std::string_view listen_address, int64_t queue_size, int64_t workers) {
  auto factory = NewJaegerFactory();
  auto cfg = DefaultConfigOf<JaegerReceiverConfig>(*factory);
  if (!cfg) return Fail(errors::New("jaeger receiver factory gave a configuration of another type"));
  std::optional<ThriftCompactUDPSettings> compact;
  // On success compact must hold a value, because it is dereferenced right after.
  if (Error e = otelconfig::GetOrDefault(compact)) return Fail(e);
  compact->endpoint = std::string(listen_address);
  if (queue_size > 0) compact->queue_size = queue_size;
  if (workers > 0) compact->workers = workers;
  cfg->thrift_compact = std::move(compact);
  return ReceiverSetup{std::move(factory), std::move(cfg), PipelineID{"traces", "jaeger"}};
}

Result<ReceiverSetup> NewZipkinReceiverConfig(std::string_view listen_address) {
  auto factory = NewZipkinFactory();
  auto cfg = DefaultConfigOf<ZipkinReceiverConfig>(*factory);
  if (!cfg) return Fail(errors::New("zipkin receiver factory gave a configuration of another type"));
  // Replaces the whole server block, so the endpoint has to be set after it.
  cfg->server = DefaultHTTPServerSettings();
  cfg->server.endpoint = std::string(listen_address);
  cfg->parse_string_tags = false;
  return ReceiverSetup{std::move(factory), std::move(cfg), PipelineID{"traces", "zipkin"}};
}

}  // namespace quorv::traces::receivers::inbound

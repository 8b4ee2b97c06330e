#include "delivery/components/metrics_backend.h"

#include <thread>

#include "delivery/metricencoding/encoder.h"

namespace quorv::delivery::components {
namespace {

class PromRemoteMetricsClient final : public clients::Metrics {
 public:
  explicit PromRemoteMetricsClient(std::shared_ptr<promremote::Client> client) : client_(std::move(client)) {}

  Error Ingest(const Context& ctx, const clients::MetricsPayload& payload) override {
    switch (payload.encoding) {
      case ::metricsingester::LEGACY_PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING:
      case ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING:
      case ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING: break;
      default:
        return errors::Errorf("a Prometheus remote write backend cannot take payloads of encoding {}",
                              ::metricsingester::MetricsEncoding_Name(payload.encoding));
    }
    auto res = client_->WriteEncoded(ctx, payload.data, payload.encoding);
    return res ? Error() : errors::Propagate(res.error());
  }

  Error IngestWithDeadline(const Context& ctx, std::chrono::system_clock::time_point, std::chrono::nanoseconds,
                           std::span<const clients::MetricsPayload> payloads) override {
    // Remote write has no retry buffer: each payload goes once, and the first failure ends the call.
    for (const auto& p : payloads) {
      if (Error err = Ingest(ctx, p)) return err;
    }
    return {};
  }

 private:
  std::shared_ptr<promremote::Client> client_;
};

}  // namespace

std::shared_ptr<clients::Metrics> NewPromRemoteMetricsClient(std::shared_ptr<promremote::Client> client) {
  return std::make_shared<PromRemoteMetricsClient>(std::move(client));
}

Result<std::unique_ptr<MetricsBackend>> MetricsBackend::New(const config::BackendConfiguration& backend,
                                                            const env::Env& env, const instrument::pair::Options& iopts,
                                                            std::shared_ptr<grpc::ChannelInterface> conn) {
  (void)conn;  // the connection pool of the ingester types
  std::unique_ptr<MetricsBackend> b(new MetricsBackend());
  b->unsampled_logger_ = iopts.default_options.Logger();
  b->backend_config_ = backend;
  b->buffered_client_config_ = backend.request_batching;
  b->internal_failure_percentage_ = env.internal_failure_percentage;
  b->instrument_opts_ = iopts;

  const std::string& type = backend.type;
  if (type == config::kBackendTypeNoop) {
    b->buffered_client_config_.disabled = true;
    b->tenant_client_ = clients::NewNoopClient();
  } else if (type == config::kBackendTypePrometheusRemoteWrite) {
    auto& section = b->backend_config_.prometheus_remote_write;
    if (section.user_agent.empty()) section.user_agent = env.user_agent;
    auto client = promremote::NewClient(promremote::ConfigFromBackend(section));
    if (!client) return Fail(errors::WithMessage(client.error(), "failed to create promremote client"));
    b->prom_remote_client_ = std::move(*client);
    b->buffered_client_config_.disabled = true;
  } else if (type == config::kBackendTypeGateway || type == config::kBackendTypeLocal) {
    // These types deliver through the metrics ingester over the connection pool, with retry buffering and
    // batching clients; their clients are built here once the ingester client exists.
    return Fail(
        errors::Errorf("backend type \"{}\" is not available in this build: it needs the gRPC metrics "
                       "ingester client",
                       type));
  } else {
    return Fail(errors::Errorf("unknown backend type \"{}\": must be one of {}, {}, {} or {}", type,
                               config::kBackendTypeGateway, config::kBackendTypeLocal, config::kBackendTypeNoop,
                               config::kBackendTypePrometheusRemoteWrite));
  }
  // Scrape payloads are joined into few large requests, so a few threads carry every send.
  b->thread_pool_ = std::make_shared<ThreadPoolExecutor>(ThreadPoolExecutor::Options{.threads = 8});
  b->send_executor_ = b->thread_pool_;
  return b;
}

MetricsBackend::~MetricsBackend() { Close(); }

Result<std::shared_ptr<clients::Metrics>> MetricsBackend::CreateMetricsClientForTenant(
    std::string_view component, const config::RetryConfiguration& retry) {
  (void)retry;  // no retry buffer behind these types
  if (backend_config_.metric_client) {
    // A program that builds its own configuration hands its client in through this field.
    return std::static_pointer_cast<clients::Metrics>(backend_config_.metric_client);
  }
  if (backend_config_.type == config::kBackendTypeNoop) return clients::NewNoopClient();
  if (prom_remote_client_) return NewPromRemoteMetricsClient(prom_remote_client_);
  return Fail(errors::Errorf("no metric client for component \"{}\": backend type \"{}\" is not available", component,
                             backend_config_.type));
}

void MetricsBackend::Close() {
  if (closed_) return;
  closed_ = true;
  std::vector<std::thread> stops;
  stops.reserve(client_closers_.size());
  for (auto& c : client_closers_) stops.emplace_back(c);
  for (auto& t : stops) t.join();
  // A write still waiting to retry ends now with its last failure.
  if (prom_remote_client_) prom_remote_client_->Close();
  if (thread_pool_) thread_pool_->Stop();
}

Result<component::ComponentPtr> StartMetricsBackend(const config::BackendConfiguration& backend,
                                                    component::ServerContext& ctx) {
  auto built = MetricsBackend::New(backend, *ctx.env, ctx.instrument);
  if (!built) return Fail(errors::WithMessage(built.error(), "cannot start metrics backend"));
  std::shared_ptr<MetricsBackend> b = std::move(*built);
  ctx.metrics_backend = b.get();
  return component::FromStop("metrics backend", [b]() -> Error {
    b->Close();
    return {};
  });
}

Result<component::ComponentPtr> StartEncoder(const config::BackendConfiguration& backend,
                                             component::ServerContext& ctx) {
  auto encoder = metricencoding::PayloadEncoderForBackend(ctx.instrument.default_options, backend);
  if (!encoder) {
    return Fail(errors::WithMessage(errors::Propagate(encoder.error()), "cannot create encoder for metrics"));
  }
  ctx.encoder = std::move(*encoder);
  return nullptr;
}

}  // namespace quorv::delivery::components

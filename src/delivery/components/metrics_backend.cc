/*
 * Builds the delivery side of the collector for one backend type and takes it down again in order.
 * Construction first fills in defaults that work without a retry buffer, then branches on the
 * type; for the ingester types it opens the retry buffer before creating any client that writes to
 * it. Component clients are made on request during start-up, and each batching client leaves
 * behind a stop function. Closing runs those stop functions first, then closes the buffer, the
 * remote-write client and the thread pool. Two start-up steps place the backend and the payload
 * encoder in the server context.
 */
#include "delivery/components/metrics_backend.h"

#include <thread>

#include "core/instrument/base_scope.h"
#include "core/log/sampler.h"
#include "delivery/clients/buffered_client.h"
#include "delivery/clients/plain_client.h"
#include "delivery/components/grpc_client_conn_pool.h"
#include "delivery/metricencoding/encoder.h"

namespace quorv::delivery::components {
namespace {

class PromRemoteMetricsClient final : public clients::Metrics {
 public:
  explicit PromRemoteMetricsClient(std::shared_ptr<promremote::Client> client) : client_(std::move(client)) {}

  // Accepts only payloads that are already encoded write requests, because the bytes are handed on
  // unchanged along with their encoding. Anything else fails before a request is made, with the
  // encoding's name in the error.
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
      // Payloads before the failing one have already been written. If the second of three fails,
      // the first stays delivered and the third is not tried. An empty span counts as success.
      if (Error err = Ingest(ctx, p)) return err;
    }
    return {};
  }

 private:
  std::shared_ptr<promremote::Client> client_;
};

}  // namespace

// The wrapper shares ownership of the client, so several component clients can sit on top of the
// same one.
std::shared_ptr<clients::Metrics> NewPromRemoteMetricsClient(std::shared_ptr<promremote::Client> client) {
  return std::make_shared<PromRemoteMetricsClient>(std::move(client));
}

namespace {

// The self-scrape's replay client while extended retries are off: its spooled records are let go.
class DiscardingReplayClient final : public retry::MetricsClient {
 public:
  Error IngestWithDeadline(const core::Context&, std::chrono::system_clock::time_point, std::chrono::nanoseconds,
                           std::span<const retry::ReplayPayload>) override {
    return {};
  }
};

// Every metric made from the returned scope carries the component's name as a tag, for instance
// component=retry_buffer, which keeps clients that report the same metric names apart.
instrument::scope::Scope ComponentScope(const instrument::Options& opts, std::string_view component) {
  return opts.MetricsScope().Tagged({{"component", std::string(component)}});
}

}  // namespace

// Any failing return below destroys the half-built backend, whose destructor calls Close. Members
// must therefore be in a state that Close can handle from the start, either null or ready to be
// stopped.
Result<std::unique_ptr<MetricsBackend>> MetricsBackend::New(const config::BackendConfiguration& backend,
                                                            const env::Env& env, const instrument::pair::Options& iopts,
                                                            MetricsBackendOptions options) {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<MetricsBackend> b(new MetricsBackend());
  b->unsampled_logger_ = iopts.default_options.Logger();
  b->sampled_logger_ = iopts.default_options.HasSampledLogger() ? iopts.default_options.SampledLogger()
                                                                : log::WithLowSampling(b->unsampled_logger_);
  // Both sections are copied, so the changes made below for some types stay inside this object and
  // leave the caller's configuration as it was.
  b->backend_config_ = backend;
  b->buffered_client_config_ = backend.request_batching;
  b->internal_failure_percentage_ = env.internal_failure_percentage;
  b->enable_extended_writes_retries_ = env.enable_extended_writes_retries;
  b->instrument_opts_ = iopts;
  // A writer that does nothing stands in until a real buffer is opened, so clients are given a
  // non-null writer even with buffering off. The extended side starts on the same one.
  b->buffer_for_tenant_ = std::make_shared<retry::NoOpWriter>();
  b->buffer_for_extended_ = b->buffer_for_tenant_;
  // Scrape payloads are joined into few large requests, so a few threads carry every send.
  b->thread_pool_ = std::make_shared<ThreadPoolExecutor>(ThreadPoolExecutor::Options{.threads = 8});
  b->send_executor_ = b->thread_pool_;

  const std::string& type = backend.type;
  if (type == config::kBackendTypeNoop) {
    // Switches batching off in the stored settings as well, since BufferedClientConfig() hands
    // them to others.
    b->buffered_client_config_.disabled = true;
    b->tenant_client_ = clients::NewNoopClient();
  } else if (type == config::kBackendTypePrometheusRemoteWrite) {
    // A reference into the backend's own copy, so the user agent from env can be filled in when
    // the section leaves it empty.
    auto& section = b->backend_config_.prometheus_remote_write;
    if (section.user_agent.empty()) section.user_agent = env.user_agent;
    auto client = promremote::NewClient(promremote::ConfigFromBackend(section));
    if (!client) return Fail(errors::WithMessage(client.error(), "failed to create promremote client"));
    b->prom_remote_client_ = std::move(*client);
    b->buffered_client_config_.disabled = true;
  } else if (type == config::kBackendTypeGateway || type == config::kBackendTypeLocal) {
    if (options.conn == nullptr) {
      return Fail(errors::Errorf("backend type \"{}\" needs a connection to the metrics ingester", type));
    }
    // Must be set before the next two steps, because the replay clients and the tenant client are
    // all built over it.
    b->client_ = clients::metricsingester::NewClient(*options.conn);
    // Has to run before any client is created: each one receives the writer held at that moment,
    // and one built earlier would keep the writer that does nothing.
    if (auto r = b->SetUpRetryBuffering(options); !r) return Fail(errors::Propagate(r.error()));
    // Uses the same route as every other component, so the scrapers' client also honours an
    // injected metric client and the batching settings.
    auto tenant = b->CreateMetricsClientForTenant("scrape_appender", options.scrape_retry);
    if (!tenant) return Fail(errors::Propagate(tenant.error()));
    b->tenant_client_ = std::move(*tenant);
    // Unlike the tenant client, this one is not wrapped in batching and logs nothing. Its retry
    // writer is the real one only if extended retries are enabled.
    auto meta = clients::NewClient({
        .metrics_ingester_client = b->client_,
        .retry_buffer = b->buffer_for_extended_,
        .retry_config = options.scrape_retry,
        .for_meta_destination = true,
        .logger = log::Nop(),
        .sampled_logger = log::Nop(),
        .scope = ComponentScope(iopts.extended_options, "scrape_appender"),
        .internal_only_failure_percentage = b->internal_failure_percentage_,
    });
    if (!meta) return Fail(errors::Propagate(meta.error()));
    b->meta_client_ = std::move(*meta);
  } else {
    return Fail(errors::Errorf("unknown backend type \"{}\": must be one of {}, {}, {} or {}", type,
                               config::kBackendTypeGateway, config::kBackendTypeLocal, config::kBackendTypeNoop,
                               config::kBackendTypePrometheusRemoteWrite));
  }
  return b;
}

// Goes through a fixed sequence: create the buffer, publish it to the error callback, take its
// writer, build the replay clients on that writer, then open it with them. When buffering is
// disabled it returns success at once and the placeholder writers stay in use.
Result<void> MetricsBackend::SetUpRetryBuffering(const MetricsBackendOptions& options) {
  const config::RetryBufferConfiguration& cfg = options.retry_buffer;
  if (!cfg.EnabledOrDefault()) return {};
  if (!options.new_retry_buffer)
    return Fail(errors::New("ingestion buffering enabled, but no retry buffer is built in"));
  auto dir = config::ResolveRetryBufferDirectory(cfg);
  if (!dir) return Fail(errors::WithMessage(dir.error(), "cannot set up directory for commit logs"));

  // Starts as null because the callback has to be handed over before the buffer exists. The
  // callback shares ownership of this holder and so does not need the backend object itself.
  buffer_for_callback_ = std::make_shared<std::atomic<retry::MetricsRetryBuffer*>>(nullptr);
  retry::MetricsBufferOptions bo;
  bo.clock = [] { return std::chrono::system_clock::now(); };
  bo.directory = *dir;
  bo.logger = unsampled_logger_;
  // The buffer gets 95 percent of the configured maximum, with fractions dropped: 1000 bytes
  // become 950.
  bo.max_size_in_bytes = static_cast<int64_t>(static_cast<double>(cfg.MaxBufferSizeOrDefault()) * 0.95);
  bo.scope = instrument::NewBaseScope(ComponentScope(instrument_opts_.default_options, "retry_buffer"));
  bo.default_ttl = cfg.TTLOrDefault();
  bo.max_batches_per_second = cfg.max_batches_per_second;
  // A failing disk stops the spool and nothing else: delivery goes on without it, and the process never ends
  // over it.
  bo.error_callback = [holder = buffer_for_callback_](const Error& err) {
    // An error raised while the factory is still running finds null here and is only acknowledged.
    // The acquire load pairs with the release store below, so a non-null pointer leads to a fully
    // built buffer.
    if (retry::MetricsRetryBuffer* buffer = holder->load(std::memory_order_acquire)) buffer->Stop(err);
    return true;
  };
  auto buffer = options.new_retry_buffer(std::move(bo));
  if (!buffer) {
    return Fail(errors::WithMessage(buffer.error(), "ingestion buffering enabled, but unable to create buffer"));
  }
  metrics_error_buffer_ = std::move(*buffer);
  // Published before the writer is taken and the buffer opened, so that an error reported during
  // those steps can already stop it.
  buffer_for_callback_->store(metrics_error_buffer_.get(), std::memory_order_release);

  auto writer = metrics_error_buffer_->GetWriter();
  if (!writer) {
    return Fail(errors::WithMessage(writer.error(), "error buffering enabled, but unable to create writer"));
  }
  // Replaces the placeholder, so tenant clients built from now on spool to the real buffer.
  buffer_for_tenant_ = std::move(*writer);

  // The client that replays spooled tenant records. It gets default retry settings and a
  // percentage of 0 instead of the configured internal failure percentage, which applies only to
  // the clients that send fresh data.
  auto tenant_retry = clients::NewClient({
      .metrics_ingester_client = client_,
      .retry_buffer = buffer_for_tenant_,
      .retry_config = {},
      .for_meta_destination = false,
      .logger = instrument_opts_.default_options.Logger(),
      .sampled_logger = sampled_logger_,
      .scope = ComponentScope(instrument_opts_.default_options, "tenant_metrics_retry"),
      .internal_only_failure_percentage = 0,
  });
  if (!tenant_retry)
    return Fail(errors::WithMessage(tenant_retry.error(), "failed to create metrics client for retries"));
  retry_buffer_metrics_client_ = std::move(*tenant_retry);

  if (enable_extended_writes_retries_) {
    // Lets the self-scrape's client spool as well. Without this its writer remains the
    // placeholder, and the discarding client below takes any self-scrape records the buffer
    // replays.
    buffer_for_extended_ = buffer_for_tenant_;
    auto meta_retry = clients::NewClient({
        .metrics_ingester_client = client_,
        .retry_buffer = buffer_for_tenant_,
        .retry_config = {},
        .for_meta_destination = true,
        .logger = unsampled_logger_,
        .sampled_logger = sampled_logger_,
        .scope = ComponentScope(instrument_opts_.extended_options, "self_scrape_metrics_retry"),
        .internal_only_failure_percentage = 0,
    });
    if (!meta_retry) {
      return Fail(errors::WithMessage(meta_retry.error(), "failed to create metrics client for retries"));
    }
    meta_retry_client_ = std::move(*meta_retry);
  } else {
    meta_retry_client_ = std::make_shared<DiscardingReplayClient>();
  }

  // Comes last because both replay clients must exist by now: the buffer delivers its records
  // through them.
  if (Error err = metrics_error_buffer_->Open(retry_buffer_metrics_client_, meta_retry_client_)) {
    return Fail(errors::WithMessage(err, "error buffering enabled, but unable to open commit log"));
  }
  return {};
}

// Covers a backend that was never closed explicitly, including one given up halfway through New.
// After an earlier Close this does nothing.
MetricsBackend::~MetricsBackend() { Close(); }

// The first match decides: an injected client, then the type that discards, then remote write,
// then the ingester. An injected client therefore wins even for "noop", and it is returned without
// batching or a retry buffer added.
Result<std::shared_ptr<clients::Metrics>> MetricsBackend::CreateMetricsClientForTenant(
    std::string_view component, const config::RetryConfiguration& retry) {
  if (backend_config_.metric_client) {
    // A program that builds its own configuration hands its client in through this field.
    return std::static_pointer_cast<clients::Metrics>(backend_config_.metric_client);
  }
  if (backend_config_.type == config::kBackendTypeNoop) return clients::NewNoopClient();
  if (prom_remote_client_) return NewPromRemoteMetricsClient(prom_remote_client_);
  if (!client_) {
    return Fail(errors::Errorf("no metric client for component \"{}\": backend type \"{}\" has no metrics ingester",
                               component, backend_config_.type));
  }
  instrument::scope::Scope scope = ComponentScope(instrument_opts_.default_options, component);
  auto plain = clients::NewClient({
      .metrics_ingester_client = client_,
      .retry_buffer = buffer_for_tenant_,
      .retry_config = retry,
      .for_meta_destination = false,
      .logger = unsampled_logger_,
      .sampled_logger = sampled_logger_,
      .scope = scope,
      .internal_only_failure_percentage = internal_failure_percentage_,
  });
  if (!plain) return Fail(errors::Propagate(plain.error()));
  // Returns before validation, so batching values that would be refused cause no error while
  // batching is off.
  if (buffered_client_config_.disabled) return std::shared_ptr<clients::Metrics>(std::move(*plain));
  if (auto r = buffered_client_config_.Validate(); !r) return Fail(errors::Propagate(r.error()));
  const auto& bc = buffered_client_config_;
  // Takes over the plain client, which still does the sending and spooling, and puts batches in
  // front of it. All batching clients share the backend's one thread pool.
  auto buffered = clients::NewBufferedMetricsClient(std::move(*plain), unsampled_logger_, scope,
                                                    {
                                                        .max_concurrent_requests = bc.max_concurrent_requests,
                                                        .max_buffer_size = bc.max_buffer_size,
                                                        .batch_timeout = bc.batch_timeout,
                                                        .ingest_timeout = bc.ingest_timeout,
                                                        .max_request_size = bc.max_request_size,
                                                        .executor = send_executor_,
                                                    });
  buffered->Start();
  // The closure shares ownership, so the client can still be stopped here after its component has
  // let go of it. The list has no lock, which is why clients may be created during start-up only.
  client_closers_.push_back([buffered] { buffered->Stop(); });
  return std::shared_ptr<clients::Metrics>(std::move(buffered));
}

// The order matters: batching clients stop first, while the retry buffer can still take what they
// fail to deliver and the pool can still run their sends. The pool therefore stops last. A second
// call returns at once.
void MetricsBackend::Close() {
  if (closed_) return;
  closed_ = true;
  std::vector<std::thread> stops;
  stops.reserve(client_closers_.size());
  // One thread per client makes the wait about as long as the slowest stop, not the sum: stops of
  // 1, 2 and 5 seconds take roughly 5 instead of 8.
  for (auto& c : client_closers_) stops.emplace_back(c);
  // All stops must have finished before the buffer below is closed, and a std::thread destroyed
  // without being joined would end the process.
  for (auto& t : stops) t.join();
  if (metrics_error_buffer_) {
    // A failure here is only logged, so the remaining parts are still shut down.
    if (Error err = metrics_error_buffer_->Close()) {
      unsampled_logger_.Error("issue closing the error buffer", {log::Err(err)});
    }
  }
  // A write still waiting to retry ends now with its last failure.
  if (prom_remote_client_) prom_remote_client_->Close();
  if (thread_pool_) thread_pool_->Stop();
}

Result<component::ComponentPtr> StartMetricsBackend(const config::Configuration& config, component::ServerContext& ctx,
                                                    RetryBufferFactory new_retry_buffer) {
  MetricsBackendOptions options;
  // A plain pointer: the pool stays owned elsewhere and has to outlive the backend. It may be null
  // for types that do not talk to the ingester.
  options.conn = ctx.backend_pool;
  options.scrape_retry = config.scrape.retry;
  options.retry_buffer = config.ingestion_buffering.retry;
  options.new_retry_buffer = std::move(new_retry_buffer);
  // The context's env must be set by this point, as it is dereferenced without a check.
  auto built = MetricsBackend::New(config.backend, *ctx.env, ctx.instrument, std::move(options));
  if (!built) return Fail(errors::WithMessage(built.error(), "cannot start metrics backend"));
  // Converted to shared ownership so that the stop function below can hold the backend.
  std::shared_ptr<MetricsBackend> b = std::move(*built);
  // The context gets a non-owning pointer. It stays valid for as long as the returned component
  // keeps its stop function, even after Close has run.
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
  // Set only on success; a failure returns above and leaves the context's encoder as it was.
  ctx.encoder = std::move(*encoder);
  // A successful result that holds a null component, so callers must tell "nothing to stop" apart
  // from a failure.
  return nullptr;
}

}  // namespace quorv::delivery::components

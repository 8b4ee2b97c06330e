#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/backend_config.h"
#include "core/config/configuration.h"
#include "core/config/retry_config.h"
#include "core/env/env.h"
#include "core/instrument/pair/options.h"
#include "delivery/clients/metrics.h"
#include "delivery/clients/metricsingester/client.h"
#include "delivery/executor.h"
#include "delivery/grpc/client_conn.h"
#include "delivery/promremote/client.h"
#include "retry/buffer.h"

// Decides once, at start, how metric payloads leave the collector for the configured backend.type, and hands out
// the metric clients of the components.
namespace quorv::delivery::components {

// Builds the retry buffer; the default is the commit-log buffer of the retry subsystem.
using RetryBufferFactory =
    std::function<Result<std::unique_ptr<retry::MetricsRetryBuffer>>(retry::MetricsBufferOptions)>;

// What the backend needs beside its own section.
struct MetricsBackendOptions {
  // The connection to the metrics ingester ("gateway", "local"), which must outlive the backend.
  grpc::ClientConnInterface* conn = nullptr;
  // scrape.retry: the retry settings of the scrapers' and the self-scrape's clients.
  config::RetryConfiguration scrape_retry;
  // ingestionBuffering.retry.
  config::RetryBufferConfiguration retry_buffer;
  RetryBufferFactory new_retry_buffer;
};

class MetricsBackend {
 public:
  // "noop": every client discards. "prometheusRemoteWrite": the remote-write client (with the user agent of env
  // when the section names none), used by the scrapers directly and behind every component's client. "gateway" and
  // "local": the metrics ingester over options.conn, with the retry buffer (unless ingestionBuffering.retry.enabled
  // is false) opened and replaying, the scrapers' client and the self-scrape's.
  static Result<std::unique_ptr<MetricsBackend>> New(const config::BackendConfiguration& backend, const env::Env& env,
                                                     const instrument::pair::Options& iopts,
                                                     MetricsBackendOptions options = {});
  ~MetricsBackend();

  // The client of one component (named e.g. "remote_write", "statsd"), with that section's retry settings.
  // Called during start-up only.
  Result<std::shared_ptr<clients::Metrics>> CreateMetricsClientForTenant(std::string_view component,
                                                                         const config::RetryConfiguration& retry);

  // The scrapers' client; none for "prometheusRemoteWrite", whose scrapers write through PromRemoteClient.
  const std::shared_ptr<clients::Metrics>& TenantMetricsClient() const { return tenant_client_; }
  // The self-scrape's client; none for "noop" and "prometheusRemoteWrite".
  const std::shared_ptr<clients::Metrics>& MetaMetricsClient() const { return meta_client_; }
  // Only for "prometheusRemoteWrite".
  const std::shared_ptr<promremote::Client>& PromRemoteClient() const { return prom_remote_client_; }
  // Where the appenders run their sends (compression and hand-over), shared by all of them.
  const std::shared_ptr<Executor>& SendExecutor() const { return send_executor_; }
  // The request batching settings the clients are built with; always disabled for "noop" and
  // "prometheusRemoteWrite".
  const config::MetricsClientBatchingConfig& BufferedClientConfig() const { return buffered_client_config_; }

  // The retry buffer, when one was opened.
  retry::MetricsRetryBuffer* RetryBuffer() const { return metrics_error_buffer_.get(); }

  // Stops the batching clients handed out, all at once, then closes the retry buffer and the send tasks (each
  // runs what it holds).
  void Close();

 private:
  MetricsBackend() = default;
  Result<void> SetUpRetryBuffering(const MetricsBackendOptions& options);

  config::BackendConfiguration backend_config_;
  config::MetricsClientBatchingConfig buffered_client_config_;
  std::shared_ptr<clients::Metrics> tenant_client_;
  std::shared_ptr<clients::Metrics> meta_client_;
  std::shared_ptr<promremote::Client> prom_remote_client_;
  std::shared_ptr<ThreadPoolExecutor> thread_pool_;
  std::shared_ptr<Executor> send_executor_;  // the thread pool
  std::vector<std::function<void()>> client_closers_;
  std::shared_ptr<clients::metricsingester::Client> client_;
  std::shared_ptr<retry::MetricsClient> retry_buffer_metrics_client_;
  std::shared_ptr<retry::MetricsClient> meta_retry_client_;
  std::unique_ptr<retry::MetricsRetryBuffer> metrics_error_buffer_;
  // Where the buffer's error callback finds it; the callback may run while the backend is being built.
  std::shared_ptr<std::atomic<retry::MetricsRetryBuffer*>> buffer_for_callback_;
  std::shared_ptr<retry::MetricsBufferWriter> buffer_for_tenant_;
  std::shared_ptr<retry::MetricsBufferWriter> buffer_for_extended_;
  log::Logger unsampled_logger_;
  log::Logger sampled_logger_;
  bool enable_extended_writes_retries_ = false;
  int64_t internal_failure_percentage_ = 0;
  instrument::pair::Options instrument_opts_;
  bool closed_ = false;
};

// A metric client over the remote-write client: write requests (encodings 1, 12 and 13) are posted as they are
// within the caller's deadline; any other encoding is refused with an error naming it.
std::shared_ptr<clients::Metrics> NewPromRemoteMetricsClient(std::shared_ptr<promremote::Client> client);

// The start-up step of the metrics backend: builds it over the context's env, instrument options and backend pool,
// puts it in the context for the later steps, and gives the component that closes it. Failure: "cannot start
// metrics backend".
Result<component::ComponentPtr> StartMetricsBackend(const config::Configuration& config, component::ServerContext& ctx,
                                                    RetryBufferFactory new_retry_buffer = {});

// The start-up step of the payload encoder: builds it for the backend section over the context's Default options
// and puts it in the context; it owns nothing that needs a stop. Failure: "cannot create encoder for metrics".
Result<component::ComponentPtr> StartEncoder(const config::BackendConfiguration& backend,
                                             component::ServerContext& ctx);

}  // namespace quorv::delivery::components

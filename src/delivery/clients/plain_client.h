#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/functional/any_invocable.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/errors/error.h"
#include "core/config/retry_config.h"
#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "delivery/clients/metrics.h"
#include "delivery/clients/metricsingester/client.h"
#include "delivery/executor.h"
#include "retry/buffer.h"

// The plain metric client: one metrics-ingester call per hand-over, its failures classified, counted, logged and,
// when retryable, spooled to the retry buffer.
namespace quorv::delivery::clients {

// The gRPC codes of failures worth another try: DeadlineExceeded, Aborted, Unavailable.
bool IsRetryableCode(int code);
// The code of the innermost cause of an error: Unknown for one that carries none.
int InnermostStatusCode(const Error& err);

// A metric client that can also start a send and be told when it has ended, so that a caller with many sends in
// flight holds no thread per send.
class AsyncMetrics : public Metrics {
 public:
  using Done = absl::AnyInvocable<void(Error) &&>;
  // Starts the send of payloads, which must stay valid until done runs. done runs once, on finish_on when given
  // (else on whichever thread ended the call), after the outcome has been counted, logged and spooled.
  virtual void IngestWithDeadlineAsync(const Context& ctx, std::chrono::system_clock::time_point first_send_time,
                                       std::chrono::nanoseconds ttl, std::span<const MetricsPayload> payloads,
                                       Executor* finish_on, Done done) = 0;
};

struct MetricsClientOptions {
  std::shared_ptr<metricsingester::Client> metrics_ingester_client;
  // Where retryable failures go; none: nowhere (and retries are off).
  std::shared_ptr<retry::MetricsBufferWriter> retry_buffer;
  config::RetryConfiguration retry_config;
  // The collector's own data ("meta") rather than the tenant's.
  bool for_meta_destination = false;
  std::optional<log::Logger> logger;
  // Defaults to the low-sampled twin of logger.
  std::optional<log::Logger> sampled_logger;
  std::optional<instrument::scope::Scope> scope;
  // Failure injection: this share of calls (0 to 100) fails without reaching the backend.
  int64_t internal_only_failure_percentage = 0;

  // "logger not set", "metrics scope not set", "failure percentage must be [0, 100]".
  Error Validate() const;
};

class PlainMetricsClient final : public AsyncMetrics, public retry::MetricsClient {
 public:
  // Logs once whether retry buffering is on.
  static Result<std::shared_ptr<PlainMetricsClient>> New(MetricsClientOptions options);

  // First sent now, with the client's time-to-live.
  Error Ingest(const Context& ctx, const MetricsPayload& payload) override;
  // One backend call for the whole list; the error of a failed call is returned also when its payloads were
  // spooled.
  Error IngestWithDeadline(const Context& ctx, std::chrono::system_clock::time_point first_send_time,
                           std::chrono::nanoseconds ttl, std::span<const MetricsPayload> payloads) override;
  // The retry buffer's replay.
  Error IngestWithDeadline(const core::Context& ctx, std::chrono::system_clock::time_point first_send_time,
                           std::chrono::nanoseconds ttl, std::span<const retry::ReplayPayload> payloads) override;
  void IngestWithDeadlineAsync(const Context& ctx, std::chrono::system_clock::time_point first_send_time,
                               std::chrono::nanoseconds ttl, std::span<const MetricsPayload> payloads,
                               Executor* finish_on, Done done) override;

  bool RetriesEnabled() const { return retries_enabled_; }
  std::chrono::nanoseconds TTL() const { return ttl_; }

 private:
  struct ErrCounterKey {
    std::string reason;
    bool retryable = false;
    auto operator<=>(const ErrCounterKey&) const = default;
  };

  explicit PlainMetricsClient(MetricsClientOptions options);

  // The call (or the forced failure) is started; finish runs with its error.
  void Start(const Context& ctx, std::span<const MetricsPayload> payloads, absl::AnyInvocable<void(Error) &&> finish);
  // Counts, logs and spools the outcome of one call; gives back the caller's error.
  Error Finish(Error err, std::chrono::system_clock::time_point first_send_time, std::chrono::nanoseconds ttl,
               std::span<const MetricsPayload> payloads, size_t payload_size,
               std::chrono::steady_clock::time_point started);
  bool ShouldForceFailure() const;
  void IncrementPushError(const std::string& reason, bool retryable);
  instrument::scope::Counter MaybeInitCounter(const ErrCounterKey& key);

  std::shared_ptr<metricsingester::Client> metrics_ingester_client_;
  log::Logger logger_;
  log::Logger sampled_logger_;
  std::shared_ptr<retry::MetricsBufferWriter> retry_buffer_;
  std::chrono::nanoseconds ttl_{0};
  bool retries_enabled_ = false;
  bool for_meta_destination_ = false;
  int64_t internal_only_failure_percentage_ = 0;
  std::shared_ptr<const Context::OutgoingMetadata> destination_md_;

  instrument::scope::Scope parent_scope_;
  instrument::scope::Counter push_success_;
  instrument::scope::Counter push_rate_limited_;
  instrument::scope::Histogram push_latency_;
  instrument::scope::Timer legacy_latency_;
  instrument::scope::Counter push_bytes_;
  absl::Mutex errors_mu_;
  std::map<ErrCounterKey, instrument::scope::Counter> push_errors_ ABSL_GUARDED_BY(errors_mu_);
};

// Same as PlainMetricsClient::New.
Result<std::shared_ptr<PlainMetricsClient>> NewClient(MetricsClientOptions options);

}  // namespace quorv::delivery::clients

#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "delivery/clients/metrics.h"
#include "delivery/clients/plain_client.h"
#include "delivery/executor.h"
#include "delivery/wait_group.h"

// The batching metric client: producers hand over many small payloads, which are copied into a queue at once and
// sent to the wrapped client in few large calls, when about maxRequestSize bytes have gathered or the oldest one
// has waited batchTimeout.
namespace quorv::delivery::clients {

// A zero value takes the default.
struct BufferedMetricsClientOptions {
  int64_t max_concurrent_requests = 0;         // sends in flight; 50
  int64_t max_buffer_size = 0;                 // payload bytes queued or in flight; 1 GiB
  std::chrono::nanoseconds batch_timeout{0};   // 5 s
  std::chrono::nanoseconds ingest_timeout{0};  // each send's deadline; 20 s
  int64_t max_request_size = 0;                // bytes per send; 128 KiB
  // Where the ends of sends are handled (and where a client that cannot send asynchronously is called); none: a
  // thread of the client's own.
  std::shared_ptr<Executor> executor;
};

class BufferedMetricsClient final : public Metrics {
 public:
  static constexpr int64_t kDefaultMaxConcurrentRequests = 50;
  static constexpr int64_t kDefaultMaxBufferSize = int64_t(1) << 30;
  static constexpr std::chrono::seconds kDefaultBatchTimeout{5};
  static constexpr std::chrono::seconds kDefaultIngestTimeout{20};
  static constexpr int64_t kDefaultMaxRequestSize = 128 * 1024;
  // A batch this close to its timeout goes now rather than after another wait.
  static constexpr std::chrono::milliseconds kBatchTimeoutTolerance{10};

  BufferedMetricsClient(std::shared_ptr<Metrics> client, log::Logger logger, const instrument::scope::Scope& scope,
                        BufferedMetricsClientOptions options);
  ~BufferedMetricsClient() override;
  BufferedMetricsClient(const BufferedMetricsClient&) = delete;
  BufferedMetricsClient& operator=(const BufferedMetricsClient&) = delete;

  // Starts the queue task. Called once.
  void Start();
  // Sends what is queued, in chunks, and returns once every send has ended (each bounded by the ingest timeout).
  // Payloads handed over afterwards are accepted and never sent.
  void Stop();

  // Copies the payload into the queue; the context is not used. Fails only at the byte limit: "request dropped,
  // buffer over limit of %d bytes".
  Error Ingest(const Context& ctx, const MetricsPayload& payload) override;
  // Queues the payloads in order up to the first refusal, which is returned; the ones after it are not queued. The
  // first send time and time-to-live are not kept: each send is a first send.
  Error IngestWithDeadline(const Context& ctx, std::chrono::system_clock::time_point first_send_time,
                           std::chrono::nanoseconds ttl, std::span<const MetricsPayload> payloads) override;

  int64_t BytesInflight() const { return bytes_inflight_.load(std::memory_order_relaxed); }

 private:
  struct Queued {
    std::optional<wire::metricsingesterpb::MetricsPayload_Metadata> metadata;
    MetricsEncoding encoding{};
    std::vector<uint8_t> data;
  };
  using Chunk = std::vector<Queued>;

  Error EnqueuePayload(const MetricsPayload& payload);
  void ProcessQueueLoop();
  void FlushAll(std::vector<Queued>& taken);
  void SendChunk(Chunk chunk);
  bool WokenLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return done_ || flush_signal_; }
  bool TokenAvailableLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(sem_mu_) { return tokens_ > 0; }
  void AcquireToken();
  void ReleaseToken();

  std::shared_ptr<Metrics> client_;
  AsyncMetrics* async_client_ = nullptr;  // client_, when it can send asynchronously
  int64_t max_size_;
  log::Logger logger_;
  std::atomic<int64_t> bytes_inflight_{0};
  instrument::scope::Counter flushes_;
  instrument::scope::Counter flush_errors_;
  instrument::scope::Counter payloads_added_;
  instrument::scope::Counter buffer_full_drops_;
  std::chrono::nanoseconds batch_timeout_;
  std::chrono::nanoseconds ingest_timeout_;
  int64_t max_request_size_;
  int64_t max_concurrent_requests_;
  std::shared_ptr<Executor> executor_;
  std::shared_ptr<ThreadPoolExecutor> own_executor_;

  absl::Mutex mu_;
  std::vector<Queued> requests_ ABSL_GUARDED_BY(mu_);
  int64_t payload_size_ ABSL_GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point batch_start_ ABSL_GUARDED_BY(mu_){};
  bool flush_signal_ ABSL_GUARDED_BY(mu_) = false;  // the one-slot flush signal
  bool done_ ABSL_GUARDED_BY(mu_) = false;

  absl::Mutex sem_mu_;
  int64_t tokens_ ABSL_GUARDED_BY(sem_mu_) = 0;

  WaitGroup wg_;
  std::thread queue_thread_;
  bool started_ = false;
  bool stopped_ = false;
};

// A batching client over client, not yet started.
std::shared_ptr<BufferedMetricsClient> NewBufferedMetricsClient(std::shared_ptr<Metrics> client, log::Logger logger,
                                                                const instrument::scope::Scope& scope,
                                                                BufferedMetricsClientOptions options);

}  // namespace quorv::delivery::clients

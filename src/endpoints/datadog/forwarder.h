#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/functional/any_invocable.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "base/proto/message_builder.h"
#include "core/compress/zstd.h"
#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "delivery/promremote/http_client.h"

// Forwards accepted Datadog agent entries to one upstream intake: series and sketches each through their own
// workers, which batch the entries (512 KiB or 500 ms after a batch's first entry) and post them zstd-compressed.
// Nothing is retried: a full queue drops the batch, a failed post loses it; both are counted.
namespace quorv::endpoints::datadog {

// The most entry bytes in one upstream body, and the queue size that flushes a worker at once.
inline constexpr size_t kBatchSizeBytes = 512 * 1024;
inline constexpr std::chrono::milliseconds kBatchTimeout{500};
// A batch with less than this left of its time-out is flushed at once.
inline constexpr std::chrono::milliseconds kMinRemainingWait{1};
// A flushed buffer that grew past this is let go instead of being reused.
inline constexpr size_t kMaxSpareBufferBytes = 16 << 20;
// The most of a refused answer's body that is logged.
inline constexpr size_t kMaxLoggedBody = 5000;

struct ForwarderConfig {
  std::string endpoint;                          // required; the upstream paths are appended to it as they are
  int64_t max_worker_queue_size_bytes = 0;       // 0: 8 MiB
  int64_t max_inflight_requests_per_worker = 0;  // 0: 10
  int64_t num_workers = 0;                       // of each kind; 0: 2
  int compression_level = 0;                     // 1 to 4 (fastest to best); 0: 1
  std::chrono::nanoseconds timeout{0};           // of one upstream request; 0: 2 s

  // "datadog forwarder endpoint not set", or a negative setting named by its key.
  Result<void> Validate() const;
  size_t MaxWorkerQueueSizeBytes() const {
    return max_worker_queue_size_bytes > 0 ? max_worker_queue_size_bytes : 8 << 20;
  }
  int64_t MaxInflightRequests() const {
    return max_inflight_requests_per_worker > 0 ? max_inflight_requests_per_worker : 10;
  }
  int64_t NumWorkers() const { return num_workers > 0 ? num_workers : 2; }
  int CompressionLevel() const { return compression_level > 0 ? compression_level : 1; }
  std::chrono::nanoseconds Timeout() const { return timeout.count() > 0 ? timeout : std::chrono::seconds(2); }
};

// One request's accepted entries. Used by one task; after Finish it must not be touched again.
class PayloadBuilder {
 public:
  virtual ~PayloadBuilder() = default;
  // Copies one entry (an embedded message's bytes), to be framed as field 1.
  virtual void AddRaw(std::span<const uint8_t> entry) = 0;
  // Hands the entries (if any) to a worker and gives the builder back to its pool.
  virtual void Finish() = 0;
};

class BufferedForwarder {
 public:
  virtual ~BufferedForwarder() = default;
  virtual PayloadBuilder* GetMetricsPayloadBuilder() = 0;
  virtual PayloadBuilder* GetSketchPayloadBuilder() = 0;
};

class Forwarder;

// The counters all workers of a forwarder share, in the default scope.
struct ForwarderWorkerMetrics {
  explicit ForwarderWorkerMetrics(const instrument::scope::Scope& scope);
  instrument::scope::Counter enqueues;
  instrument::scope::Counter batches_flushed;
  instrument::scope::Counter bytes_dropped;
  instrument::scope::Counter flush_errors;
  instrument::scope::Counter series_enqueued;
  instrument::scope::Counter inflight_reqs_limit_hit;
};

// Posts bodies to the upstream: zstd frame, "Content-Type" "application/x-protobuf", "Content-Encoding" "zstd",
// and nothing else of the agent's request.
class MetricsClient {
 public:
  MetricsClient(std::shared_ptr<delivery::promremote::HTTPClient> http, std::string base_url, log::Logger logger,
                std::unique_ptr<compress::ZstdContexts> zstd);

  // Compresses batch (on the caller's thread) and posts it to base URL + path; done gets the outcome on the HTTP
  // client's thread.
  void Send(std::string_view path, std::span<const uint8_t> batch, absl::AnyInvocable<void(Error) &&> done);

 private:
  struct Call;
  Call* TakeCall();
  void PutCall(Call* c);

  std::shared_ptr<delivery::promremote::HTTPClient> http_;
  std::string base_url_;
  log::Logger logger_;
  std::unique_ptr<compress::ZstdContexts> zstd_;
  absl::Mutex mu_;
  std::vector<std::unique_ptr<Call>> free_calls_ ABSL_GUARDED_BY(mu_);
};

// One queue, its loop thread and its in-flight slots.
class ForwarderWorker {
 public:
  ForwarderWorker(std::string name, std::string path, MetricsClient* client, ForwarderWorkerMetrics* m,
                  size_t max_queue_bytes, int64_t max_inflight, log::Logger logger);
  ~ForwarderWorker();

  // Appends a request's entries to the queue, or drops them all when the queue holds its cap already.
  void SubmitBatch(const proto::RepeatedMessageBuilder& b);
  void Start();
  // Sends what is queued, then waits for the sends in flight.
  void Stop();

 private:
  void ProcessQueueLoop();
  void SendBatch(std::span<const uint8_t> bytes);

  const std::string name_;
  const std::string path_;
  MetricsClient* client_;
  ForwarderWorkerMetrics* m_;
  const size_t max_queue_bytes_;
  const int64_t max_inflight_;
  log::Logger logger_;

  // The queue's lock sits on a cache line of its own.
  alignas(64) absl::Mutex queue_mu_;
  alignas(64) proto::RepeatedMessageBuilder working_ ABSL_GUARDED_BY(queue_mu_){1};
  std::optional<std::chrono::steady_clock::time_point> batch_start_ ABSL_GUARDED_BY(queue_mu_);
  bool flush_signal_ ABSL_GUARDED_BY(queue_mu_) = false;
  bool closed_ ABSL_GUARDED_BY(queue_mu_) = false;

  absl::Mutex sem_mu_;
  int64_t free_slots_ ABSL_GUARDED_BY(sem_mu_);
  std::atomic<int64_t> req_tracker_{0};
  std::thread loop_;
};

class Forwarder final : public BufferedForwarder {
 public:
  // Starts every worker's loop. http: the upstream client; nullptr builds one (no environment proxy).
  static Result<std::unique_ptr<Forwarder>> New(const instrument::scope::Scope& scope, log::Logger logger,
                                                ForwarderConfig cfg,
                                                std::shared_ptr<delivery::promremote::HTTPClient> http = nullptr);
  ~Forwarder() override;

  PayloadBuilder* GetMetricsPayloadBuilder() override { return Get(/*sketches=*/false); }
  PayloadBuilder* GetSketchPayloadBuilder() override { return Get(/*sketches=*/true); }

  // Flushes the queues and waits for the sends in flight; later builders' entries are dropped.
  void Stop();

 private:
  class RequestBuilder;
  Forwarder(const instrument::scope::Scope& scope, log::Logger logger);
  PayloadBuilder* Get(bool sketches);
  void Put(RequestBuilder* b);
  void Submit(bool sketches, const proto::RepeatedMessageBuilder& b);

  log::Logger logger_;
  ForwarderWorkerMetrics metrics_;
  std::unique_ptr<MetricsClient> client_;
  std::vector<std::unique_ptr<ForwarderWorker>> series_workers_;
  std::vector<std::unique_ptr<ForwarderWorker>> sketch_workers_;
  absl::Mutex pool_mu_;
  std::vector<std::unique_ptr<RequestBuilder>> builders_ ABSL_GUARDED_BY(pool_mu_);
  std::atomic<bool> stopped_{false};
};

}  // namespace quorv::endpoints::datadog

#pragma once

#include <absl/synchronization/mutex.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/errors/error.h"
#include "base/pool/typed_pool.h"
#include "base/proto/message_builder.h"
#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "delivery/appender/forwarder.h"
#include "delivery/appender/options.h"
#include "delivery/appender/send.h"
#include "delivery/appender/series_encoder.h"
#include "delivery/wait_group.h"

namespace quorv::delivery::appender {

class BufferedAppender;

// One request's series, written on the request's own task and handed to the buffered appender in one piece (or in
// pieces of about maxBuilderBufferSize bytes for a large request). Used by one request at a time.
class SeriesBuilder {
 public:
  // Writes one float series. Fails once the builder is closed, or for a series the builder cannot hold.
  template <class Labels>
  Error AddFloatSeries(const MetricTypeWithSource& t, const Labels& labels, int64_t timestamp_ms, double value) {
    if (!open_) return errors::New("series builder is closed");
    if (auto ok = enc_.AddFloatSeries(t, labels, timestamp_ms, value); !ok) return ok.error();
    if (enc_.Size() >= max_series_batch_size_bytes_) Flush();
    return {};
  }
  // Submits what the builder holds (nothing when it is empty) and closes it: later adds fail. The builder goes back
  // to the pool when its handle is dropped; series of a builder dropped without this call are not submitted.
  void SubmitAndClose();

  // Puts a builder back into its appender's pool.
  struct Return {
    void operator()(SeriesBuilder* b) const;
  };

 private:
  friend class BufferedAppender;
  SeriesBuilder() : enc_(proto::NewBufferContainerWithoutPreallocation()) {}
  void Flush();

  std::shared_ptr<BufferedAppender> home_;  // set while a request holds the builder
  bool open_ = false;                       // until SubmitAndClose
  ProtoV1Encoder enc_;
  size_t max_series_batch_size_bytes_ = 0;
};

using SeriesBuilderHandle = std::unique_ptr<SeriesBuilder, SeriesBuilder::Return>;

// A long-lived appender that many requests fill at once through series builders. A queue task merges their series
// into one working buffer and sends it, in payloads of at most 768 KiB, once it holds 768 KiB or once its oldest
// series has waited batchTimeout; at most maxInflightRequests sends run at a time. Delivery failures are logged
// and counted, never reported to the requests.
class BufferedAppender : public std::enable_shared_from_this<BufferedAppender> {
 public:
  // More queued than this and submissions are dropped (and counted) until the sends catch up.
  static constexpr size_t kMaxWorkingBytes = size_t(256) << 20;
  // A spare buffer that grew past this is let go after its flush.
  static constexpr size_t kMaxRetainedBytes = size_t(16) << 20;

  // Not running until Start. Fails as Options::Validate does, and with "cannot use legacy proto format with
  // buffered appender".
  static Result<std::shared_ptr<BufferedAppender>> New(Options opts);
  ~BufferedAppender();

  // How long Stop lets the sends in flight finish before it cancels them.
  static constexpr std::chrono::seconds kDrainTimeout{2};

  void Start();
  // Sends what is queued, waits for the queue task and every send, cancelling those still running after
  // kDrainTimeout; later calls return at once.
  void Stop();

  // A builder bound to this appender, from the pool.
  SeriesBuilderHandle SeriesBuilder();

 private:
  friend class appender::SeriesBuilder;
  struct Metrics {
    instrument::scope::Counter enqueues;
    instrument::scope::Counter enqueued_series;
    instrument::scope::Counter flush_errors;
    instrument::scope::Counter inflight_limit_hit;
    instrument::scope::Counter batches_flushed;
    instrument::scope::Counter dropped_series;
  };

  explicit BufferedAppender(Options opts);
  void SubmitBatch(const proto::RepeatedMessageBuilder& series);
  void ProcessQueueLoop();
  void SendInBatches(const proto::RepeatedMessageBuilder& b);
  void SendBatch(int num_series, std::span<const uint8_t> bytes);
  // The end of one batch's send: its failure is logged and counted, and its in-flight slot is free again.
  void BatchSent(SendOutcome out);
  void PutBuilder(appender::SeriesBuilder* b);

  // Everything below queue_mtx_ that it guards sits on other cache lines than the lock itself.
  alignas(64) absl::Mutex queue_mtx_;
  alignas(64) proto::RepeatedMessageBuilder working_buf_ ABSL_GUARDED_BY(queue_mtx_){1};
  bool closed_ ABSL_GUARDED_BY(queue_mtx_) = false;
  bool flush_signal_ ABSL_GUARDED_BY(queue_mtx_) = false;
  bool done_ ABSL_GUARDED_BY(queue_mtx_) = false;
  std::optional<std::chrono::steady_clock::time_point> batch_start_ ABSL_GUARDED_BY(queue_mtx_);
  absl::CondVar wake_;

  std::shared_ptr<proto::Pool> pool_;
  absl::Mutex sb_mu_;
  std::vector<std::unique_ptr<appender::SeriesBuilder>> sb_pool_ ABSL_GUARDED_BY(sb_mu_);
  Metrics m_;
  absl::Mutex sem_mu_;
  int64_t sem_tokens_ ABSL_GUARDED_BY(sem_mu_);
  const size_t max_builder_buffer_size_;
  const std::chrono::nanoseconds batch_timeout_;
  const int64_t max_inflight_requests_;
  std::shared_ptr<metricencoding::Encoder> compressor_;
  std::shared_ptr<Forwarder> forwarder_;
  std::shared_ptr<Executor> executor_;
  const Context ctx_ = Context().WithCancel();  // of every send; cancelled by a Stop that runs out of time
  log::Logger logger_;
  std::atomic<int64_t> req_tracker_{0};
  WaitGroup wg_;
  std::once_flag stop_once_;
  std::thread queue_task_;
  bool started_ ABSL_GUARDED_BY(queue_mtx_) = false;
};

}  // namespace quorv::delivery::appender

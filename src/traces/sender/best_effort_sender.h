#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/functional/any_invocable.h>
#include <absl/synchronization/mutex.h>

#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <functional>
#include <memory>

#include "core/config/spans_config.h"
#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "traces/sender/clock.h"
#include "traces/sender/params.h"
#include "traces/sender/sender.h"

namespace quorv::traces::sender {

// The options of every span-handler call a sender makes.
struct CallOptions {
  // The largest request the call may send; a larger one fails without being sent.
  int32_t max_send_message_size_bytes = kDefaultSendMaxMessageSize;
  // Compress with the compressor named "gzip" (its level is a process-wide setting).
  bool gzip = false;
};

using SendDone = absl::AnyInvocable<void(Error) &&>;
// One IngestSpanBatch call with this batch under ctx; done runs once, on any thread, with the call's error.
using IngestSpanBatchFn =
    std::function<void(const core::Context& ctx, const BatchPtr& batch, const CallOptions& options, SendDone done)>;
// What a worker calls to deliver one batch under its deadline context.
using ConsumeBatchFn = std::function<void(const core::Context& ctx, const BatchPtr& batch, SendDone done)>;

// The exact encoded size of an IngestSpanBatchRequest around this batch.
size_t IngestRequestSize(const BatchPtr& batch);

struct SenderEnv {
  // Where sends start and their ends are handled; never blocked on.
  boost::asio::any_io_executor executor;
  std::shared_ptr<const SenderClock> clock = SystemSenderClock();
};

// Best-effort delivery of span batches with fixed parameters: a bounded queue that gives up its oldest batch when
// full, worker_pool_size calls in flight at most, one call per batch under a deadline, nothing retried.
class BestEffortSpanBatchSender {
 public:
  static constexpr std::chrono::seconds kDrainTimeout{10};
  static constexpr std::chrono::milliseconds kDrainPoll{100};
  static constexpr std::chrono::seconds kStopTimeout{10};

  BestEffortSpanBatchSender(const SpanBatchSenderConfig& cfg, IngestSpanBatchFn ingest,
                            const config::SpansCompressionConfiguration& compression,
                            const instrument::scope::Scope& scope, log::Logger logger, SenderEnv env);
  ~BestEffortSpanBatchSender();
  BestEffortSpanBatchSender(const BestEffortSpanBatchSender&) = delete;
  BestEffortSpanBatchSender& operator=(const BestEffortSpanBatchSender&) = delete;

  // Makes the workers available. Called once.
  void Start();
  // Queues the batch and returns; never waits for room (the oldest batches are dropped instead). A batch offered
  // to a full queue under a cancelled context is abandoned.
  void EnqueueBatch(const core::Context& ctx, BatchPtr batch);
  // Waits up to 10 s for the queue to empty, closes it, and waits up to 10 s more for the calls in flight; then
  // returns in any case (late calls end on their own). Called once.
  void Close();

  const ResolvedParams& params() const { return params_; }
  const CallOptions& call_options() const { return call_options_; }
  // For tests: replaces how a batch is delivered. Before Start.
  void SetConsumeBatchFn(ConsumeBatchFn fn) { consume_batch_fn_ = std::move(fn); }
  size_t QueueLength() const;

 private:
  struct Metrics {
    instrument::scope::Counter span_batch_incoming_count;
    instrument::scope::Histogram span_ingest_batch_req_size_bytes;
    instrument::scope::Counter client_deadline_exceeded_count;
    instrument::scope::Counter old_span_batch_dropped_count;
    instrument::scope::Gauge span_batch_queue_length;
    instrument::scope::Counter span_batch_send_error_count;
    instrument::scope::Counter span_batch_send_success_count;
    instrument::scope::Counter spans_incoming_count;
    instrument::scope::Counter old_spans_dropped_count;
    instrument::scope::Counter spans_send_success_count;
    instrument::scope::Counter spans_send_error_count;
  };
  // What the workers share with the calls in flight, which may end after the sender is gone.
  struct State;

  void ConsumeBatch(const core::Context& ctx, const BatchPtr& batch, SendDone done);
  static void StartSend(const std::shared_ptr<State>& state, BatchPtr batch);
  static void SendEnded(const std::shared_ptr<State>& state, size_t spans, const core::Context& ctx, Error err);

  ResolvedParams params_;
  CallOptions call_options_;
  IngestSpanBatchFn ingest_;
  log::Logger logger_;
  SenderEnv env_;
  ConsumeBatchFn consume_batch_fn_;
  std::shared_ptr<State> state_;
};

}  // namespace quorv::traces::sender

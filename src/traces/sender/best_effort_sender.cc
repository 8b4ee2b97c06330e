/*
 * Sends span batches through a fixed number of workers that are counters, not threads.
 * EnqueueBatch either claims an idle worker and starts a send or leaves the batch queued; when a
 * call ends, SendEnded uses the same worker for the next queued batch or returns it to idle. The
 * shared data lives in State, which the posted handlers hold by shared_ptr, so a late call can
 * finish after the sender is destroyed. Start must run before sends can happen; Close drains the
 * queue, shuts it and waits for the calls in flight.
 */
#include "traces/sender/best_effort_sender.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "base/errors/error.h"

namespace quorv::traces::sender {
namespace {

using instrument::scope::Buckets;

// 256 times 4 to the power 0 to 8.
const Buckets& MessageSizeBuckets() {
  // 4 to the power 7 is 16384, so the eighth bound is 4194304, the default size limit the tests
  // expect; the last is 16777216.
  static const Buckets buckets = [] {
    std::vector<double> bounds;
    double b = 256;
    for (int i = 0; i < 9; ++i, b *= 4) bounds.push_back(b);
    return Buckets::Values(std::move(bounds));
  }();
  return buckets;
}

std::string CompressionText(const config::SpansCompressionConfiguration& c) {
  return fmt::format(R"({{"enabled":{},"format":"{}"}})", c.enabled, c.format.String());
}

}  // namespace

size_t IngestRequestSize(const BatchPtr& batch) {
  wire::slimspan::IngestSpanBatchRequest request;
  request.batch = batch;
  return request.Size();
}

struct BestEffortSpanBatchSender::State {
  State(Metrics m, log::Logger l, ConsumeBatchFn c, SenderEnv e, std::chrono::milliseconds timeout, size_t cap)
      : metrics(std::move(m)),
        logger(std::move(l)),
        consume(std::move(c)),
        env(std::move(e)),
        send_timeout(timeout),
        capacity(cap),
        limiter(env.clock, std::chrono::minutes(1)) {}

  const Metrics metrics;
  const log::Logger logger;
  // Set by Start, before any send.
  ConsumeBatchFn consume;
  const SenderEnv env;
  const std::chrono::milliseconds send_timeout;
  const size_t capacity;
  // Built from env.clock, so env must stay declared above it: members are initialized in
  // declaration order.
  OneTokenLimiter limiter;

  mutable absl::Mutex mu;
  std::deque<BatchPtr> queue ABSL_GUARDED_BY(mu);
  // Workers waiting for a batch, and workers not ended yet (the waiting ones among them).
  int64_t idle ABSL_GUARDED_BY(mu) = 0;
  // After Start, running minus idle is the number of workers busy with a batch.
  int64_t running ABSL_GUARDED_BY(mu) = 0;
  bool closed ABSL_GUARDED_BY(mu) = false;
};

BestEffortSpanBatchSender::BestEffortSpanBatchSender(const SpanBatchSenderConfig& cfg, IngestSpanBatchFn ingest,
                                                     const config::SpansCompressionConfiguration& compression,
                                                     const instrument::scope::Scope& scope, log::Logger logger,
                                                     SenderEnv env)
    : params_(Resolve(cfg)), ingest_(std::move(ingest)), logger_(std::move(logger)), env_(std::move(env)) {
  // Filled in before the delivery function below is built, because that copies the options.
  call_options_.max_send_message_size_bytes = params_.send_message_max_size_bytes;
  call_options_.gzip = compression.enabled;
  Metrics m;
  m.span_batch_incoming_count = scope.Tagged({{"format", "slimspan"}}).Counter("span_batch_incoming_count");
  m.span_ingest_batch_req_size_bytes = scope.Histogram("spanhandler_ingestbatch_msg_size", MessageSizeBuckets());
  m.client_deadline_exceeded_count = scope.Counter("client_deadline_exceeded_count");
  m.old_span_batch_dropped_count = scope.Counter("dropped_count");
  m.span_batch_queue_length = scope.Gauge("queue_length");
  m.span_batch_send_error_count = scope.Counter("send_error_count");
  m.span_batch_send_success_count = scope.Counter("send_success_count");
  m.spans_incoming_count = scope.Counter("spans_incoming_count");
  m.old_spans_dropped_count = scope.Counter("spans_dropped_count");
  m.spans_send_success_count = scope.Counter("spans_send_success_count");
  m.spans_send_error_count = scope.Counter("spans_send_error_count");

  // The delivery holds what it needs by value: calls may end after the sender is gone.
  consume_batch_fn_ = [ingest = ingest_, options = call_options_, size = m.span_ingest_batch_req_size_bytes](
                          const core::Context& ctx, const BatchPtr& batch, SendDone done) {
    size.RecordValue(double(IngestRequestSize(batch)));
    ingest(ctx, batch, options, [done = std::move(done)](Error err) mutable {
      std::move(done)(err ? errors::Propagate(std::move(err)) : Error{});
    });
  };
  // The delivery stays null until Start, so SetConsumeBatchFn can still replace it.
  state_ = std::make_shared<State>(m, logger_, nullptr, env_, params_.send_timeout, size_t(params_.max_queue_length));

  logger_.Info(
      "created BestEffortSpanBatchSender",
      {log::Int("workerPoolSize", params_.worker_pool_size), log::Int("maxQueueLength", params_.max_queue_length),
       log::Int("sendTimeoutSeconds", std::chrono::duration_cast<std::chrono::seconds>(params_.send_timeout).count()),
       log::JSON("compressionConfig", CompressionText(compression)),
       log::Int("sendMessageSizeMaxBytes", params_.send_message_max_size_bytes)});
}

BestEffortSpanBatchSender::~BestEffortSpanBatchSender() = default;

void BestEffortSpanBatchSender::Start() {
  // Set before idle is raised: no send starts while idle is 0, so no worker can meet an unset
  // function.
  state_->consume = consume_batch_fn_;
  absl::MutexLock lock(&state_->mu);
  state_->idle = params_.worker_pool_size;
  state_->running = params_.worker_pool_size;
}

size_t BestEffortSpanBatchSender::QueueLength() const {
  absl::MutexLock lock(&state_->mu);
  return state_->queue.size();
}

void BestEffortSpanBatchSender::EnqueueBatch(const core::Context& ctx, BatchPtr batch) {
  State& s = *state_;
  auto spans = int64_t(batch->spans.size());
  s.metrics.span_batch_incoming_count.Inc();
  s.metrics.spans_incoming_count.Inc(spans);
  BatchPtr to_send;
  {
    absl::MutexLock lock(&s.mu);
    if (s.closed) return;
    while (s.queue.size() >= s.capacity) {
      // A cancelled caller gives up its own batch rather than pushing out an older one. That batch
      // has been counted as incoming but isn't counted as dropped.
      if (ctx.Cancelled()) return;
      BatchPtr oldest = std::move(s.queue.front());
      s.queue.pop_front();
      s.metrics.old_span_batch_dropped_count.Inc();
      s.metrics.old_spans_dropped_count.Inc(int64_t(oldest->spans.size()));
      s.metrics.span_batch_queue_length.Update(double(s.queue.size()));
    }
    s.queue.push_back(std::move(batch));
    // Claim and pop happen under one lock, so two callers can't use the same worker. The front is
    // taken, not the batch just pushed, to keep queue order.
    if (s.idle > 0) {
      --s.idle;
      to_send = std::move(s.queue.front());
      s.queue.pop_front();
    }
    s.metrics.span_batch_queue_length.Update(double(s.queue.size()));
  }
  if (to_send) StartSend(state_, std::move(to_send));
}

void BestEffortSpanBatchSender::StartSend(const std::shared_ptr<State>& state, BatchPtr batch) {
  boost::asio::post(state->env.executor, [state, batch = std::move(batch)] {
    // The timeout starts when the send runs, so time spent in the queue doesn't use it up. The
    // context is new, so cancelling the caller's has no effect here.
    core::Context ctx = core::Context().WithTimeout(state->send_timeout);
    size_t spans = batch->spans.size();
    state->consume(ctx, batch, [state, spans, ctx](Error err) {
      // The callback may come on any thread, so the ending is posted back to the executor. This
      // also keeps SendEnded, which starts the next send, from nesting deeper when calls end at
      // once.
      boost::asio::post(state->env.executor, [state, spans, ctx, err = std::move(err)]() mutable {
        SendEnded(state, spans, ctx, std::move(err));
      });
    });
  });
}

void BestEffortSpanBatchSender::SendEnded(const std::shared_ptr<State>& state, size_t spans, const core::Context& ctx,
                                          Error err) {
  // The call's context is released here: nothing holds it after this.
  ctx.Cancel();
  State& s = *state;
  if (!err) {
    s.metrics.span_batch_send_success_count.Inc();
    s.metrics.spans_send_success_count.Inc(int64_t(spans));
  } else {
    s.logger.Error("failed to send span batch", {log::Err(err)});
    // A deadline status alone may come from the backend, so it counts as a client timeout only
    // once this call's own deadline has passed. With a 10 s timeout, such a status after 3 s is
    // just a send error.
    bool deadline = errors::Is(err, core::ErrDeadlineExceeded()) ||
                    (errors::StatusCode(err) == errors::StatusCode(core::ErrDeadlineExceeded()) && ctx.Deadline() &&
                     core::Context::Clock::now() >= *ctx.Deadline());
    if (deadline) s.metrics.client_deadline_exceeded_count.Inc();
    if (s.limiter.Allow()) s.logger.Error(err.Message());
    s.metrics.span_batch_send_error_count.Inc();
    s.metrics.spans_send_error_count.Inc(int64_t(spans));
  }
  BatchPtr next;
  {
    absl::MutexLock lock(&s.mu);
    // The queue is checked before closed, so batches left over at Close are still sent. Taking one
    // changes neither counter, as the worker stays busy.
    if (!s.queue.empty()) {
      next = std::move(s.queue.front());
      s.queue.pop_front();
    } else if (s.closed) {
      --s.running;
    } else {
      ++s.idle;
    }
  }
  if (next) StartSend(state, std::move(next));
}

void BestEffortSpanBatchSender::Close() {
  logger_.Info("Closing BestEffortSpanBatchSender...");
  State& s = *state_;
  const SenderClock& clock = *env_.clock;
  auto start = clock.Now();
  while (QueueLength() > 0 && clock.Now() - start < kDrainTimeout) clock.Sleep(kDrainPoll);
  {
    absl::MutexLock lock(&s.mu);
    s.closed = true;
    // Idle workers have no call whose end could lower running, so they are taken off here. With 4
    // workers, 3 of them idle, running drops to 1, and the last SendEnded brings it to 0.
    s.running -= s.idle;
    s.idle = 0;
  }
  auto stop_start = clock.Now();
  while (true) {
    {
      absl::MutexLock lock(&s.mu);
      if (s.running == 0) return;
    }
    if (clock.Now() - stop_start >= kStopTimeout) break;
    clock.Sleep(kDrainPoll);
  }
  Error err = errors::New("timeout waiting for span batch workers to terminate");
  logger_.Warn("span batch workers didn't stop within timeout period", {log::Err(err)});
}

}  // namespace quorv::traces::sender

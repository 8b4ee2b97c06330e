/*
 * Merges the series of many concurrent requests into shared batches and sends them with a bounded
 * number of sends at a time. A request fills a pooled builder without taking the queue lock, and
 * SubmitBatch appends its bytes to working_buf_ under queue_mtx_. The queue task swaps that buffer
 * for its spare, cuts it into payloads and posts a copy of each to the executor; BatchSent then
 * frees the slot. Stop closes the queue, has the rest sent and waits on wg_, which counts the
 * queue task and every send.
 */
#include "delivery/appender/buffered_appender.h"

#include <absl/time/time.h>

#include "core/os/thread_name.h"
#include "delivery/appender/send.h"

namespace quorv::delivery::appender {
namespace {

using Clock = std::chrono::steady_clock;

// The defaults apply when the matching option is zero or negative.
constexpr int64_t kDefaultMaxInflightRequests = 100;
constexpr int64_t kDefaultMaxBuilderBufferSize = 128 * 1024;
constexpr std::chrono::nanoseconds kDefaultBatchTimeout = std::chrono::seconds(1);
// Idle builders kept for later requests; more are let go.
constexpr size_t kMaxIdleBuilders = 1024;

}  // namespace

void SeriesBuilder::Flush() {
  if (enc_.SeriesBuffer().NumMessages() == 0) return;
  home_->SubmitBatch(enc_.SeriesBuffer());
  // Runs whether or not the queue took the series, so a batch that was dropped is not submitted
  // again.
  enc_.Reset();
}

void SeriesBuilder::SubmitAndClose() {
  if (!open_) return;
  Flush();
  open_ = false;
}

void SeriesBuilder::Return::operator()(SeriesBuilder* b) const {
  // The builder may hold the last reference to its appender: keep it until the builder is filed away.
  std::shared_ptr<BufferedAppender> home = std::move(b->home_);
  home->PutBuilder(b);
}

Result<std::shared_ptr<BufferedAppender>> BufferedAppender::New(Options opts) {
  if (auto ok = opts.Validate(); !ok) return Fail(errors::Propagate(ok.error()));
  if (opts.use_legacy_proto) return Fail(errors::New("cannot use legacy proto format with buffered appender"));
  // The private constructor is reached here only, so every instance is owned by a shared_ptr,
  // which shared_from_this in SeriesBuilder() needs.
  return std::shared_ptr<BufferedAppender>(new BufferedAppender(std::move(opts)));
}

// Members are initialized in declaration order, so sem_tokens_ must stay declared before
// max_inflight_requests_, which copies its starting value.
BufferedAppender::BufferedAppender(Options opts)
    : pool_(opts.pool),
      sem_tokens_(opts.max_inflight_requests > 0 ? opts.max_inflight_requests : kDefaultMaxInflightRequests),
      max_builder_buffer_size_(static_cast<size_t>(opts.max_builder_buffer_size > 0 ? opts.max_builder_buffer_size
                                                                                    : kDefaultMaxBuilderBufferSize)),
      batch_timeout_(opts.batch_timeout.count() > 0 ? opts.batch_timeout : kDefaultBatchTimeout),
      max_inflight_requests_(sem_tokens_),
      compressor_(opts.encoder),
      executor_(opts.executor),
      logger_(opts.instrument_opts->Logger()) {
  const auto& scope = opts.instrument_opts->MetricsScope();
  m_.enqueues = scope.Counter("buffered_appender_enqueues_total");
  m_.enqueued_series = scope.Counter("buffered_appender_enqueued_series_total");
  m_.flush_errors = scope.Counter("buffered_appender_flush_errors");
  m_.inflight_limit_hit = scope.Counter("buffered_appender_inflight_request_limit_hit");
  m_.batches_flushed = scope.Counter("buffered_appender_batches_flushed");
  m_.dropped_series = scope.Counter("buffered_appender_dropped_series_total");
  if (opts.metrics_client) {
    // The metric client measures these sends itself.
    forwarder_ = NewGatewayForwarder(opts.metrics_client, opts.config_provider, instrument::NewOptions());
  } else {
    forwarder_ = NewPromRemoteForwarder(opts.prom_client, opts.config_provider, *opts.instrument_opts, false);
  }
}

BufferedAppender::~BufferedAppender() { Stop(); }

void BufferedAppender::Start() {
  absl::MutexLock lock(&queue_mtx_);
  if (started_ || done_) return;
  started_ = true;
  // Counted before the thread exists, so Stop cannot find wg_ at zero while the task is still
  // starting.
  wg_.Add();
  queue_task_ = std::thread([this] {
    os::SetThreadName("buffered-queue");
    ProcessQueueLoop();
    wg_.Done();
  });
}

void BufferedAppender::Stop() {
  std::call_once(stop_once_, [this] {
    bool started;
    {
      absl::MutexLock lock(&queue_mtx_);
      // Set under the lock, so the queue task cannot check it, miss the signal and then sleep. It
      // also turns a later Start into a no-op.
      done_ = true;
      started = started_;
    }
    wake_.SignalAll();
    if (!started) {
      // Never started: the last flush happens here.
      proto::RepeatedMessageBuilder rest(1);
      {
        absl::MutexLock lock(&queue_mtx_);
        closed_ = true;
        std::swap(rest, working_buf_);
      }
      SendInBatches(rest);
    }
    // The queue task's last flush and every send count here; a receiver that does not answer holds the stop up
    // for the drain time only.
    if (!wg_.WaitFor(kDrainTimeout)) ctx_.Cancel();
    // Start assigns queue_task_ under the same lock as started_, so a true value read above means
    // the thread is there to join.
    if (started) queue_task_.join();
    wg_.Wait();
  });
}

SeriesBuilderHandle BufferedAppender::SeriesBuilder() {
  std::unique_ptr<appender::SeriesBuilder> b;
  {
    absl::MutexLock lock(&sb_mu_);
    if (!sb_pool_.empty()) {
      b = std::move(sb_pool_.back());
      sb_pool_.pop_back();
    }
  }
  // The new builder is made outside sb_mu_, so an empty pool does not hold up other requests.
  if (!b) b.reset(new appender::SeriesBuilder());
  b->home_ = shared_from_this();
  b->open_ = true;
  b->enc_.Reset();
  b->max_series_batch_size_bytes_ = max_builder_buffer_size_;
  return SeriesBuilderHandle(b.release());
}

void BufferedAppender::PutBuilder(appender::SeriesBuilder* b) {
  // Declared before the lock, so a builder beyond the idle limit is freed after sb_mu_ is
  // released.
  std::unique_ptr<appender::SeriesBuilder> owned(b);
  owned->enc_.Reset();
  owned->open_ = false;
  absl::MutexLock lock(&sb_mu_);
  if (sb_pool_.size() < kMaxIdleBuilders) sb_pool_.push_back(std::move(owned));
}

void BufferedAppender::SubmitBatch(const proto::RepeatedMessageBuilder& series) {
  const int n = series.NumMessages();
  m_.enqueues.Inc();
  m_.enqueued_series.Inc(n);
  bool signal = false;
  Error dropped;
  {
    absl::MutexLock lock(&queue_mtx_);
    // After the last swap nobody empties working_buf_ again, so later series are turned away.
    if (closed_) return;
    const size_t before = working_buf_.Size();
    if (before + series.Size() > kMaxWorkingBytes) {
      dropped = errors::Plain("the queue holds its limit of series bytes");
    } else if (auto ok = working_buf_.AddBuffer(series); !ok) {
      dropped = ok.error();
    } else if (!batch_start_) {
      // The first series of a batch starts its clock and wakes the queue task, which then sets its
      // timer to this batch's deadline.
      batch_start_ = Clock::now();
      signal = true;
    } else {
      // Signals only on the crossing: growing from 700 to 800 KiB wakes the task, from 800 to 900
      // does not.
      signal = before < kMaxPayloadBytes && working_buf_.Size() >= kMaxPayloadBytes;
    }
    if (signal) flush_signal_ = true;
  }
  if (dropped) {
    m_.dropped_series.Inc(n);
    logger_.Info("dropping submitted series", {log::Int("series", n), log::Err(dropped)});
    return;
  }
  if (signal) wake_.Signal();
}

void BufferedAppender::ProcessQueueLoop() {
  proto::RepeatedMessageBuilder spare(1);
  auto timer = Clock::now() + batch_timeout_;
  queue_mtx_.Lock();
  for (;;) {
    // Tests the flags again after every wake-up, since a wait may also end by timeout or for no
    // reason.
    for (auto now = Clock::now(); !done_ && !flush_signal_ && now < timer; now = Clock::now()) {
      wake_.WaitWithTimeout(&queue_mtx_, absl::FromChrono(timer - now));
    }
    flush_signal_ = false;
    if (done_) {
      // Closing and swapping under one lock hold means a batch is either in this last flush or
      // refused.
      closed_ = true;
      std::swap(spare, working_buf_);
      batch_start_.reset();
      queue_mtx_.Unlock();
      SendInBatches(spare);
      return;
    }
    auto now = Clock::now();
    if (working_buf_.Size() < kMaxPayloadBytes && batch_start_) {
      // With a timeout of 1 s and a batch begun 0.3 s ago, 0.7 s are left and the task goes back
      // to waiting. A full buffer skips this check.
      auto left = batch_timeout_ - (now - *batch_start_);
      if (left > std::chrono::milliseconds(1)) {
        timer = now + std::chrono::duration_cast<Clock::duration>(left);
        continue;
      }
    }
    std::swap(spare, working_buf_);
    batch_start_.reset();
    // Sending can block on a free slot, so the lock is released first and requests keep filling
    // the other buffer.
    queue_mtx_.Unlock();
    SendInBatches(spare);
    if (spare.Size() > kMaxRetainedBytes) {
      spare = proto::RepeatedMessageBuilder(1);
    } else {
      spare.Reset();
    }
    timer = Clock::now() + batch_timeout_;
    queue_mtx_.Lock();
  }
}

void BufferedAppender::SendInBatches(const proto::RepeatedMessageBuilder& b) {
  b.ForEachBatch(static_cast<uint32_t>(kMaxPayloadBytes),
                 [&](int n, std::span<const uint8_t> bytes) { SendBatch(n, bytes); });
}

void BufferedAppender::SendBatch(int num_series, std::span<const uint8_t> bytes) {
  // The bytes belong to the caller's buffer, which is reset once SendInBatches returns, while the
  // send may still be running.
  proto::PayloadBytes copy = CopyToPool(*pool_, bytes);
  wg_.Add();
  if (req_tracker_.fetch_add(1) + 1 >= max_inflight_requests_) m_.inflight_limit_hit.Inc();
  {
    absl::MutexLock lock(&sem_mu_);
    // Blocks the calling task until a slot is free. The mutex evaluates the condition again when
    // BatchSent unlocks it, so no signal is needed.
    sem_mu_.Await(absl::Condition(
        +[](int64_t* tokens) { return *tokens > 0; }, &sem_tokens_));
    --sem_tokens_;
  }
  executor_->Post([this, num_series, copy = std::move(copy)]() mutable {
    // The thread goes back to the pool while the request (and any retry of it) runs.
    CompressAndForwardAsync(ctx_, *compressor_, *forwarder_, *pool_, std::move(copy), num_series,
                            [this](SendOutcome out) { BatchSent(std::move(out)); });
  });
}

void BufferedAppender::BatchSent(SendOutcome out) {
  if (out.err) {
    logger_.Info(out.compression_failed ? "error occurred while compressing metrics batch" : "error sending metrics",
                 {log::Err(out.err)});
    m_.flush_errors.Inc();
  }
  {
    absl::MutexLock lock(&sem_mu_);
    ++sem_tokens_;
  }
  req_tracker_.fetch_sub(1);
  // Must stay last: once the count reaches zero, Stop can return and the appender, with all its
  // members, can be destroyed.
  wg_.Done();
}

}  // namespace quorv::delivery::appender

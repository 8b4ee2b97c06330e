/*
 * Queues copies of small payloads and passes them to a wrapped client in larger sends. Producers
 * append under mu_, and one queue thread takes the whole queue when it is big enough, old enough
 * or closing, then cuts it into chunks outside the lock. Each chunk needs a token before it goes
 * out, and its completion returns the token and the bytes counted against the buffer limit. Start
 * must come before Stop, which joins the queue thread first and then waits for the sends it
 * launched.
 */
#include "delivery/clients/buffered_client.h"

#include <absl/time/time.h>

#include <utility>

#include "core/os/thread_name.h"

namespace quorv::delivery::clients {
namespace {

// Negative values take the default as well as zero: a max_request_size of -5 becomes 128 KiB.
template <class T>
T OrDefault(T v, T def) {
  return v > T{} ? v : def;
}

}  // namespace

// async_client_ is cast from client_, not from the parameter, which has been moved from by then;
// this relies on client_ being declared first.
BufferedMetricsClient::BufferedMetricsClient(std::shared_ptr<Metrics> client, log::Logger logger,
                                             const instrument::scope::Scope& scope,
                                             BufferedMetricsClientOptions options)
    : client_(std::move(client)),
      async_client_(dynamic_cast<AsyncMetrics*>(client_.get())),
      max_size_(OrDefault(options.max_buffer_size, kDefaultMaxBufferSize)),
      logger_(std::move(logger)),
      flushes_(scope.Counter("buffered_client_flushes_total")),
      flush_errors_(scope.Counter("buffered_client_flush_errors_total")),
      payloads_added_(scope.Counter("buffered_client_payloads_added_total")),
      buffer_full_drops_(scope.Counter("buffered_client_buffer_full_drops_total")),
      batch_timeout_(OrDefault<std::chrono::nanoseconds>(options.batch_timeout, kDefaultBatchTimeout)),
      ingest_timeout_(OrDefault<std::chrono::nanoseconds>(options.ingest_timeout, kDefaultIngestTimeout)),
      max_request_size_(OrDefault(options.max_request_size, kDefaultMaxRequestSize)),
      max_concurrent_requests_(OrDefault(options.max_concurrent_requests, kDefaultMaxConcurrentRequests)),
      executor_(std::move(options.executor)) {
  if (!executor_) {
    // Only the ends of sends run here (or, for a client that cannot send asynchronously, the sends themselves).
    size_t threads = async_client_ != nullptr ? 1 : static_cast<size_t>(std::min<int64_t>(max_concurrent_requests_, 8));
    // A client without asynchronous sends blocks a thread per send, so with the default 50 tokens
    // this pool has min(50, 8) = 8 threads and the other sends wait in its queue, holding their
    // tokens.
    own_executor_ =
        std::make_shared<ThreadPoolExecutor>(ThreadPoolExecutor::Options{.threads = threads, .name = "metrics-send"});
    // own_executor_ stays empty when the caller supplied an executor, which is how the destructor
    // knows not to stop that one.
    executor_ = own_executor_;
  }
  absl::MutexLock l(&sem_mu_);
  tokens_ = max_concurrent_requests_;
}

// Completions run on the executor, so the sends must end before the pool is stopped.
BufferedMetricsClient::~BufferedMetricsClient() {
  Stop();
  if (own_executor_) own_executor_->Stop();
}

// started_ and stopped_ are plain bools, so the caller must not run Start and Stop concurrently.
// Starting after Stop is not allowed: a second Stop returns early and would leave the new thread
// unjoined.
void BufferedMetricsClient::Start() {
  if (started_) return;
  started_ = true;
  wg_.Add();
  queue_thread_ = std::thread([this] {
    os::SetThreadName("metrics-batch");
    ProcessQueueLoop();
    wg_.Done();
  });
}

void BufferedMetricsClient::Stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    absl::MutexLock l(&mu_);
    done_ = true;
  }
  // After the join no further send can be added to wg_, so the wait below covers them all.
  if (queue_thread_.joinable()) queue_thread_.join();
  wg_.Wait();
}

Error BufferedMetricsClient::Ingest(const Context&, const MetricsPayload& payload) { return EnqueuePayload(payload); }

Error BufferedMetricsClient::IngestWithDeadline(const Context&, std::chrono::system_clock::time_point,
                                                std::chrono::nanoseconds, std::span<const MetricsPayload> payloads) {
  for (const auto& p : payloads) {
    // Payloads before the refused one stay queued, so a caller that retries the whole list sends
    // those twice.
    if (Error err = EnqueuePayload(p)) return errors::Propagate(std::move(err));
  }
  return {};
}

// Counts the payload before testing the limit, so the added total includes refused payloads.
Error BufferedMetricsClient::EnqueuePayload(const MetricsPayload& payload) {
  payloads_added_.Inc();
  const auto size = static_cast<int64_t>(payload.data.size());
  // The copy is made before the lock, so producers contend only for the append.
  Queued q;
  if (payload.metadata != nullptr) q.metadata = *payload.metadata;
  q.encoding = payload.encoding;
  q.data.assign(payload.data.begin(), payload.data.end());
  absl::MutexLock l(&mu_);
  // Tested before adding: the payload that crosses the limit is still taken.
  if (bytes_inflight_.load(std::memory_order_relaxed) >= max_size_) {
    buffer_full_drops_.Inc();
    return errors::Errorf("request dropped, buffer over limit of {} bytes", max_size_);
  }
  // Additions happen under mu_, so two producers cannot both pass the test on the same count.
  // Completions subtract without the lock, which can only make room.
  bytes_inflight_.fetch_add(size, std::memory_order_relaxed);
  requests_.push_back(std::move(q));
  // The zero time point means that no batch is open; the queue thread restores it when it takes
  // the queue.
  if (batch_start_ == std::chrono::steady_clock::time_point{}) batch_start_ = std::chrono::steady_clock::now();
  int64_t before = payload_size_;
  payload_size_ += size;
  // Raised only by the payload that crosses the size. With a 128 KiB limit, 100 KiB followed by 30
  // KiB raises it on the second, and later ones leave it alone.
  if (before < max_request_size_ && payload_size_ >= max_request_size_) flush_signal_ = true;
  return {};
}

void BufferedMetricsClient::ProcessQueueLoop() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point timer_at = Clock::now() + batch_timeout_;
  std::vector<Queued> taken;
  for (;;) {
    bool closing = false;
    bool flush = false;
    {
      absl::MutexLock l(&mu_);
      auto wait = timer_at - Clock::now();
      if (wait > Clock::duration::zero()) {
        // Unlocking mu_ makes absl re-evaluate the condition, so producers and Stop need no
        // explicit notify.
        mu_.AwaitWithTimeout(absl::Condition(this, &BufferedMetricsClient::WokenLocked), absl::FromChrono(wait));
      }
      // Clearing loses nothing, because the size and done_ are read below under the same lock.
      flush_signal_ = false;
      closing = done_;
      Clock::time_point now = Clock::now();
      if (closing) {
        flush = true;
      } else if (payload_size_ == 0) {
        timer_at = now + batch_timeout_;
      } else if (payload_size_ >= max_request_size_) {
        flush = true;
      } else {
        // The timer runs from the last flush or idle pass, not from the first payload. With a 5 s
        // timeout and a payload arriving 2 s in, it fires at age 3 s and is set again for the
        // remaining 2 s.
        auto age = now - batch_start_;
        auto remaining = batch_timeout_ - age;
        if (age > Clock::duration::zero() && remaining > kBatchTimeoutTolerance) {
          timer_at = now + remaining;
        } else {
          flush = true;
        }
      }
      if (flush) {
        taken.swap(requests_);
        payload_size_ = 0;
        batch_start_ = {};
      }
    }
    if (!flush) continue;
    // Runs without mu_, since waiting for a token would otherwise block the producers.
    FlushAll(taken);
    if (closing) return;
    // The entries were moved out; they must be gone before the next swap, or they would re-enter
    // requests_ as empty payloads.
    taken.clear();
    timer_at = Clock::now() + batch_timeout_;
  }
}

// Cuts after the payload that reaches the size, so none is split. With a limit of 100, payloads of
// 60, 60, 60 and 30 bytes become chunks of 120 and 90.
void BufferedMetricsClient::FlushAll(std::vector<Queued>& taken) {
  Chunk chunk;
  int64_t chunk_bytes = 0;
  for (auto& q : taken) {
    chunk_bytes += static_cast<int64_t>(q.data.size());
    chunk.push_back(std::move(q));
    if (chunk_bytes >= max_request_size_) {
      SendChunk(std::move(chunk));
      chunk = Chunk();
      chunk_bytes = 0;
    }
  }
  if (!chunk.empty()) SendChunk(std::move(chunk));
}

void BufferedMetricsClient::AcquireToken() {
  absl::MutexLock l(&sem_mu_);
  sem_mu_.Await(absl::Condition(this, &BufferedMetricsClient::TokenAvailableLocked));
  --tokens_;
}

void BufferedMetricsClient::ReleaseToken() {
  absl::MutexLock l(&sem_mu_);
  ++tokens_;
}

void BufferedMetricsClient::SendChunk(Chunk chunk) {
  wg_.Add();
  // Must equal what EnqueuePayload added for these payloads, or bytes_inflight_ would drift.
  int64_t bytes = 0;
  for (const auto& q : chunk) bytes += static_cast<int64_t>(q.data.size());
  // The queue task waits here while the most sends are in flight; producers meanwhile queue up to the byte limit.
  AcquireToken();
  flushes_.Inc();

  // The views point into chunk, so both live in one shared object that the completion keeps alive;
  // chunk must not change once the views are built.
  struct Send {
    Chunk chunk;
    std::vector<MetricsPayload> views;
    Context ctx;
  };
  auto send = std::make_shared<Send>();
  send->chunk = std::move(chunk);
  send->views.reserve(send->chunk.size());
  for (const auto& q : send->chunk) {
    send->views.push_back(MetricsPayload{.metadata = q.metadata ? &*q.metadata : nullptr,
                                         .encoding = q.encoding,
                                         .data = std::span<const uint8_t>(q.data)});
  }
  // A fresh context: a producer's deadline or cancellation has nothing to do with a batch of many producers.
  send->ctx = Context().WithTimeout(ingest_timeout_);
  // Must run exactly once per send, or the token and the wg_ count no longer balance. wg_.Done()
  // comes last: it lets Stop return, after which the client may be destroyed, and BytesInflight
  // must already be settled.
  auto done = [this, send, bytes](Error err) {
    if (err) {
      logger_.Info("buffered metrics client flush failed",
                   {log::Err(err), log::Uint("numPayloads", send->chunk.size())});
      flush_errors_.Inc();
    }
    send->ctx.Cancel();
    ReleaseToken();
    bytes_inflight_.fetch_sub(bytes, std::memory_order_relaxed);
    wg_.Done();
  };
  auto first_send = std::chrono::system_clock::now();
  if (async_client_ != nullptr) {
    async_client_->IngestWithDeadlineAsync(send->ctx, first_send, std::chrono::nanoseconds(0), send->views,
                                           executor_.get(), std::move(done));
    return;
  }
  // The call blocks, so it runs on the executor and leaves the queue thread free to launch the
  // next chunk.
  executor_->Post([this, send, first_send, done = std::move(done)]() mutable {
    Error err = client_->IngestWithDeadline(send->ctx, first_send, std::chrono::nanoseconds(0), send->views);
    done(std::move(err));
  });
}

std::shared_ptr<BufferedMetricsClient> NewBufferedMetricsClient(std::shared_ptr<Metrics> client, log::Logger logger,
                                                                const instrument::scope::Scope& scope,
                                                                BufferedMetricsClientOptions options) {
  return std::make_shared<BufferedMetricsClient>(std::move(client), std::move(logger), scope, std::move(options));
}

}  // namespace quorv::delivery::clients

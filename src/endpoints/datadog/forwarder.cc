/*
 * Turns the entries of agent requests into compressed posts to an upstream intake. A pooled
 * builder collects one request's entries, and finishing it copies them into the queue of one
 * randomly picked worker of its kind. That worker's thread cuts the queue into bodies, takes an
 * in-flight slot for each and passes them to a client shared by all workers, whose answer handler
 * counts the outcome and gives the slot back. Stopping closes each queue, lets its loop drain,
 * then waits until the slots are back, because the handlers use the worker and the client.
 */
#include "endpoints/datadog/forwarder.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "core/config/backend_config.h"
#include "core/os/thread_name.h"

namespace quorv::endpoints::datadog {
namespace {

constexpr std::string_view kSeriesPath = "/api/v2/series";
constexpr std::string_view kSketchesPath = "/api/v1/sketches";

// n must be at least 1: with 0, n - 1 wraps to the largest size_t and the result is no valid
// index. The generator is seeded once per thread, so threads draw without sharing a lock.
size_t PickWorker(size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

// Reports the first check that fails. A numeric setting of 0 passes because the accessors replace
// it with a default: compression level 0 is accepted here and read as 1 later, while 5 is refused.
Result<void> ForwarderConfig::Validate() const {
  if (endpoint.empty()) return Fail(errors::New("datadog forwarder endpoint not set"));
  if (max_worker_queue_size_bytes < 0) return Fail(errors::New("workerMaxQueueSizeBytes must not be negative"));
  if (max_inflight_requests_per_worker < 0) return Fail(errors::New("workerMaxInflightRequests must not be negative"));
  if (num_workers < 0) return Fail(errors::New("workersPerEndpoint must not be negative"));
  if (timeout.count() < 0) return Fail(errors::New("timeout must not be negative"));
  if (compression_level < 0 || compression_level > 4) {
    return Fail(errors::Errorf("invalid zstd compression level: {}", compression_level));
  }
  return {};
}

ForwarderWorkerMetrics::ForwarderWorkerMetrics(const instrument::scope::Scope& scope)
    : enqueues(scope.Counter("forwarder_worker_enqueues_total")),
      batches_flushed(scope.Counter("forwarder_worker_batches_flushed")),
      bytes_dropped(scope.Counter("forwarder_worker_bytes_dropped")),
      flush_errors(scope.Counter("forwarder_worker_flush_errors")),
      series_enqueued(scope.Counter("forwarder_worker_enqueued_series_total")),
      inflight_reqs_limit_hit(scope.Counter("forwarder_worker_inflight_request_limit_hit")) {}

// What one upstream request holds until its answer: the URL and the compressed body.
struct MetricsClient::Call {
  std::string url;
  std::vector<uint8_t> body;
};

MetricsClient::MetricsClient(std::shared_ptr<delivery::promremote::HTTPClient> http, std::string base_url,
                             log::Logger logger, std::unique_ptr<compress::ZstdContexts> zstd)
    : http_(std::move(http)), base_url_(std::move(base_url)), logger_(std::move(logger)), zstd_(std::move(zstd)) {}

// Ownership leaves the free list as a raw pointer and comes back through PutCall, so every path
// through Send has to end in exactly one PutCall.
MetricsClient::Call* MetricsClient::TakeCall() {
  absl::MutexLock lock(&mu_);
  if (free_calls_.empty()) {
    auto c = new Call();
    c->body.reserve(1024);
    return c;
  }
  Call* c = free_calls_.back().release();
  free_calls_.pop_back();
  return c;
}

void MetricsClient::PutCall(Call* c) {
  absl::MutexLock lock(&mu_);
  free_calls_.emplace_back(c);
}

// Compression runs before the post and its result is copied into the call, so batch need not
// outlive this method. The worker's loop relies on that when it reuses its buffer after sending.
void MetricsClient::Send(std::string_view path, std::span<const uint8_t> batch,
                         absl::AnyInvocable<void(Error) &&> done) {
  Call* c = TakeCall();
  c->url.assign(base_url_);
  c->url.append(path);
  std::chrono::nanoseconds waited{0};
  compress::ZstdContexts::Slot* slot = zstd_->Take(&waited);
  auto frame = zstd_->Compress(slot, batch);
  // The frame is copied while the slot is still held; once Put has run, another thread may
  // compress with that slot.
  if (frame) c->body.assign(frame->begin(), frame->end());
  zstd_->Put(slot);
  if (!frame) {
    PutCall(c);
    // On a compression failure done runs right here, on the caller's thread, so a caller must not
    // hold a lock that done takes.
    std::move(done)(frame.error());
    return;
  }
  delivery::promremote::HTTPRequest req;
  req.url = c->url;
  req.headers = {{"Content-Type", "application/x-protobuf"}, {"Content-Encoding", "zstd"}};
  req.body = c->body;
  // From here the call belongs to the answer handler. The handler captures this, so the client
  // must outlive each post; ForwarderWorker::Stop ensures it by waiting for the slots that done
  // returns.
  http_->PostAsync(delivery::Context(), req,
                   [this, c, done = std::move(done)](Result<delivery::promremote::HTTPResponse> r) mutable {
                     Error err;
                     if (!r) {
                       err = r.error();
                     } else if (r->status != 200 && r->status != 202) {
                       if (logger_.Enabled(log::Level::kInfo)) {
                         std::string_view body(r->body);
                         body = body.substr(0, std::min(body.size(), kMaxLoggedBody));
                         if (r->body_read_error) {
                           logger_.Info("got bad response from upstream server",
                                        {log::Int("statusCode", r->status), log::String("respBodyTruncated", body),
                                         log::String("contentEncoding", r->content_encoding),
                                         log::Err(r->body_read_error, "bodyReadErr")});
                         } else {
                           logger_.Info("got bad response from upstream server",
                                        {log::Int("statusCode", r->status), log::String("respBodyTruncated", body),
                                         log::String("contentEncoding", r->content_encoding)});
                         }
                       }
                       err = errors::Errorf("server responded with invalid status code: {}", r->status);
                     }
                     // A body that grew far past a batch's size is not kept for the next request.
                     if (c->body.capacity() > 2 * kBatchSizeBytes) std::vector<uint8_t>().swap(c->body);
                     // The call goes back before done runs: done frees the slot that Stop waits
                     // for, and after that the client may be destroyed.
                     PutCall(c);
                     std::move(done)(std::move(err));
                   });
}

ForwarderWorker::ForwarderWorker(std::string name, std::string path, MetricsClient* client, ForwarderWorkerMetrics* m,
                                 size_t max_queue_bytes, int64_t max_inflight, log::Logger logger)
    : name_(std::move(name)),
      path_(std::move(path)),
      client_(client),
      m_(m),
      max_queue_bytes_(max_queue_bytes),
      max_inflight_(max_inflight),
      logger_(std::move(logger)),
      free_slots_(max_inflight) {}

ForwarderWorker::~ForwarderWorker() { Stop(); }

void ForwarderWorker::Start() {
  loop_ = std::thread([this] {
    os::SetThreadName(name_);
    ProcessQueueLoop();
  });
}

// Closing the queue makes SubmitBatch drop new batches and wakes the loop, which sends what is
// left and returns. Only after the join is the number of outstanding sends final, so the wait for
// the slots comes last.
void ForwarderWorker::Stop() {
  {
    absl::MutexLock lock(&queue_mu_);
    // A repeated call, such as the destructor's after Forwarder::Stop, ends here. A worker that
    // was never started passes through once, with nothing to join and all slots free.
    if (closed_ && !loop_.joinable()) return;
    closed_ = true;
  }
  if (loop_.joinable()) loop_.join();
  // Every send ends within the client's time-out.
  absl::MutexLock lock(&sem_mu_);
  sem_mu_.Await(absl::Condition(
      +[](ForwarderWorker* w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(w->sem_mu_) { return w->free_slots_ == w->max_inflight_; },
      this));
}

void ForwarderWorker::SubmitBatch(const proto::RepeatedMessageBuilder& b) {
  // Both counters are raised before the cap is checked, so they include batches that are then
  // dropped. Sketch entries count as series here too.
  m_->enqueues.Inc();
  m_->series_enqueued.Inc(b.NumMessages());
  absl::MutexLock lock(&queue_mu_);
  // The cap is compared with what the queue holds already, not with the sum: with a cap of 100
  // bytes, a queue of 99 still takes a batch of 150, and the next one is dropped.
  if (closed_ || working_.Size() >= max_queue_bytes_) {
    m_->bytes_dropped.Inc(static_cast<int64_t>(b.Size()));
    return;
  }
  bool signal = false;
  // The loop is woken twice per batch at most: by the first entries, so that it times its sleep
  // from batch_start_, and when the size crosses the limit. Adding 20 KiB to 500 KiB signals;
  // adding more to the resulting 520 KiB does not, as the loop has been told.
  if (!batch_start_) {
    batch_start_ = std::chrono::steady_clock::now();
    signal = true;
  } else if (working_.Size() < kBatchSizeBytes && working_.Size() + b.Size() >= kBatchSizeBytes) {
    signal = true;
  }
  if (auto r = working_.AddBuffer(b); !r) {
    // Only a queue past 4 GiB refuses, far beyond any cap.
    m_->bytes_dropped.Inc(static_cast<int64_t>(b.Size()));
    return;
  }
  if (signal) flush_signal_ = true;
}

// Two buffers take turns: callers fill working_ under the lock while the other one is sent without
// it, so a slow upstream does not block SubmitBatch. The loop ends only when it finds the queue
// closed and empty.
void ForwarderWorker::ProcessQueueLoop() {
  using Clock = std::chrono::steady_clock;
  auto spare = std::make_unique<proto::RepeatedMessageBuilder>(1);
  auto wait = std::chrono::nanoseconds(kBatchTimeout);
  while (true) {
    queue_mu_.Lock();
    queue_mu_.AwaitWithTimeout(absl::Condition(
                                   +[](ForwarderWorker* w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(w->queue_mu_) {
                                     return w->flush_signal_ || w->closed_;
                                   },
                                   this),
                               absl::FromChrono(wait));
    // Cleared under the same lock that guards the sizes read below, so a signal set after this
    // point belongs to entries the next round will see.
    flush_signal_ = false;
    const bool closing = closed_;
    if (working_.Size() == 0) {
      queue_mu_.Unlock();
      if (closing) return;
      wait = kBatchTimeout;
      continue;
    }
    // An early wake-up goes back to sleep for the rest of the time-out: 120 ms after the first
    // entry, left is 380 ms. A full queue or a closing one skips this and is flushed now.
    if (!closing && working_.Size() < kBatchSizeBytes) {
      auto left = *batch_start_ + kBatchTimeout - Clock::now();
      if (left > kMinRemainingWait) {
        wait = left;
        queue_mu_.Unlock();
        continue;
      }
    }
    // Only moves happen under the lock. working_ gets the spare buffer and is reset, and clearing
    // batch_start_ makes the next submission start a new time-out.
    proto::RepeatedMessageBuilder out = std::move(working_);
    working_ = std::move(*spare);
    working_.Reset();
    batch_start_.reset();
    queue_mu_.Unlock();

    // May block for a long time, since each piece waits for a slot. On closing, the round after
    // this one finds the queue empty and returns.
    out.ForEachBatch(static_cast<uint32_t>(kBatchSizeBytes),
                     [this](int, std::span<const uint8_t> bytes) { SendBatch(bytes); });
    if (out.Capacity() > kMaxSpareBufferBytes) {
      spare = std::make_unique<proto::RepeatedMessageBuilder>(1);
    } else {
      out.Reset();
      *spare = std::move(out);
    }
    wait = kBatchTimeout;
  }
}

void ForwarderWorker::SendBatch(std::span<const uint8_t> bytes) {
  // Counts this send too, even while it waits for a slot. With a limit of 10 the tenth concurrent
  // send already raises the metric though it still gets the last slot; with a limit of 1 every
  // send does. The tracker feeds only this metric, the slots enforce the limit, so relaxed order
  // is enough.
  if (req_tracker_.fetch_add(1, std::memory_order_relaxed) + 1 >= max_inflight_) m_->inflight_reqs_limit_hit.Inc();
  {
    // The loop waits here for a free slot; meanwhile the queue grows up to its cap.
    absl::MutexLock lock(&sem_mu_);
    sem_mu_.Await(absl::Condition(
        +[](ForwarderWorker* w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(w->sem_mu_) { return w->free_slots_ > 0; }, this));
    --free_slots_;
  }
  // sem_mu_ is released by now, which matters because the callback locks it and may run inside
  // Send when compression fails.
  client_->Send(path_, bytes, [this](Error err) {
    if (err) {
      logger_.Info("error sending metrics", {log::Err(err)});
      m_->flush_errors.Inc();
    } else {
      m_->batches_flushed.Inc();
    }
    req_tracker_.fetch_sub(1, std::memory_order_relaxed);
    absl::MutexLock lock(&sem_mu_);
    // Returning the slot comes last: once all are back, Stop can finish and the worker may be
    // destroyed.
    ++free_slots_;
  });
}

// One request's entries, framed as field 1 occurrences.
class Forwarder::RequestBuilder final : public PayloadBuilder {
 public:
  explicit RequestBuilder(Forwarder* home) : home_(home) {}
  void AddRaw(std::span<const uint8_t> entry) override { (void)buf_.AddMessage(entry); }
  // A request without entries reaches no worker and raises no counter.
  void Finish() override {
    if (buf_.NumMessages() > 0) home_->Submit(sketches_, buf_);
    // Must stay the last statement: Put may delete this builder or let another request take it.
    home_->Put(this);
  }

 private:
  friend class Forwarder;
  Forwarder* home_;
  bool sketches_ = false;
  proto::RepeatedMessageBuilder buf_{1};
};

Forwarder::Forwarder(const instrument::scope::Scope& scope, log::Logger logger)
    : logger_(std::move(logger)), metrics_(scope) {}

Result<std::unique_ptr<Forwarder>> Forwarder::New(const instrument::scope::Scope& scope, log::Logger logger,
                                                  ForwarderConfig cfg,
                                                  std::shared_ptr<delivery::promremote::HTTPClient> http) {
  if (auto r = cfg.Validate(); !r) return Fail(r.error());
  const int level = cfg.CompressionLevel();
  compress::ZstdContexts::Settings zs;
  zs.level = config::ZSTDLibraryLevel(static_cast<config::ZSTDEncoderLevel>(level));
  // The window is a power of two: 128 KiB for level 1, 1 MiB for the higher levels.
  zs.window_log = level == 1 ? 17 : 20;
  // One compression slot per loop thread, as there are NumWorkers of each kind: the default of 2
  // gives 4 slots.
  zs.count = static_cast<size_t>(2 * cfg.NumWorkers());
  auto zstd = compress::ZstdContexts::New(zs);
  if (!zstd) return Fail(errors::WithMessage(zstd.error(), "failed to initialize zstd compressor"));
  if (!http) {
    // The configured time-out is applied only to a client built here; one passed in keeps its own.
    auto curl = std::make_shared<delivery::promremote::CurlHTTPClient>(cfg.Timeout());
    curl->IgnoreEnvironmentProxy();
    http = std::move(curl);
  }
  std::unique_ptr<Forwarder> f(new Forwarder(scope, logger));
  f->client_ = std::make_unique<MetricsClient>(std::move(http), cfg.endpoint, logger, std::move(*zstd));
  // The workers are held by pointer, so their addresses stay fixed while the vectors grow; the
  // loops and send callbacks capture them.
  for (int64_t i = 0; i < cfg.NumWorkers(); ++i) {
    f->series_workers_.push_back(std::make_unique<ForwarderWorker>(
        fmt::format("dd-series-{}", i), std::string(kSeriesPath), f->client_.get(), &f->metrics_,
        cfg.MaxWorkerQueueSizeBytes(), cfg.MaxInflightRequests(), logger));
    f->sketch_workers_.push_back(std::make_unique<ForwarderWorker>(
        fmt::format("dd-sketch-{}", i), std::string(kSketchesPath), f->client_.get(), &f->metrics_,
        cfg.MaxWorkerQueueSizeBytes(), cfg.MaxInflightRequests(), logger));
  }
  for (auto& w : f->series_workers_) w->Start();
  for (auto& w : f->sketch_workers_) w->Start();
  return f;
}

Forwarder::~Forwarder() { Stop(); }

void Forwarder::Stop() {
  // The first caller does the work. A later one, including the destructor, returns at once.
  if (stopped_.exchange(true)) return;
  for (auto& w : series_workers_) w->Stop();
  for (auto& w : sketch_workers_) w->Stop();
}

// One pool serves both kinds because the kind is set on each use. The caller holds the builder
// until Finish, which is what brings it back to the pool.
PayloadBuilder* Forwarder::Get(bool sketches) {
  RequestBuilder* b = nullptr;
  {
    absl::MutexLock lock(&pool_mu_);
    if (!builders_.empty()) {
      b = builders_.back().release();
      builders_.pop_back();
    }
  }
  if (b == nullptr) b = new RequestBuilder(this);
  b->sketches_ = sketches;
  // Entries of the previous request are cleared here, not in Put, so a pooled builder may still
  // hold old data.
  b->buf_.Reset();
  b->buf_.SetFieldNumber(1);
  return b;
}

void Forwarder::Put(RequestBuilder* b) {
  // A builder that took a very large request does not pin its memory in the pool.
  if (b->buf_.Capacity() > kMaxSpareBufferBytes) {
    delete b;
    return;
  }
  absl::MutexLock lock(&pool_mu_);
  builders_.emplace_back(b);
}

// All entries of a request go to the same worker. With several workers, two requests may reach the
// upstream in either order.
void Forwarder::Submit(bool sketches, const proto::RepeatedMessageBuilder& b) {
  auto& workers = sketches ? sketch_workers_ : series_workers_;
  workers[PickWorker(workers.size())]->SubmitBatch(b);
}

}  // namespace quorv::endpoints::datadog

#pragma once

#include <absl/functional/any_invocable.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/proto/message_builder.h"
#include "delivery/appender/send.h"
#include "delivery/context.h"
#include "delivery/executor.h"

namespace quorv::delivery::appender {

// Joins the payloads of many scrape appenders into fewer, larger requests. A remote-write series buffer is a run
// of field-1 messages, so two buffers laid end to end are one valid write request holding the series of both.
//
// A payload waits at most `linger` for others to join it; a batch is ready as soon as the next payload would take
// it past `max_bytes`, or as soon as a second payload the size of its last one would, and a payload of `max_bytes`
// or more is ready on its own at once. Ready batches are sent in order, at most the executor's concurrency at a
// time; each is compressed once and handed to the forwarder on the executor, and every payload's done runs with the
// outcome of the request that carried it.
//
// A payload is never copied: the coalescer takes the appender's series buffer itself, the batch is the list of
// the buffers it joined, and the compressor reads them where they lie. Once the request has ended they are
// emptied and lent again.
//
// With a compressor whose outputs join (snappy), each payload is instead compressed as it is submitted, on the
// submitter's thread, while its bytes are still in that core's cache, and its series buffer is lent again at once:
// a batch holds only compressed bytes, and its request is their join. With a forwarder that never waits, the
// request is then handed over on the thread that readied the batch, without a hop through the executor.
//
// Submit never waits, so a scrape worker is never held by delivery: the flush of a scrape ends only once its
// payloads have been sent, and the scrape loop awaits that flush before it scrapes again. That bounds what the
// loops hand over; `max_queued_bytes` bounds it once more, and a payload that would pass it is refused with
// "send queue is full", reported to its done at once.
//
// Every request runs under one cancellable context: Cancel, or a Close whose drain time runs out, ends the
// requests in flight and those still queued with "context canceled", and nothing of them counts as delivered.
class SendCoalescer {
 public:
  using Done = absl::AnyInvocable<void(SendOutcome) &&>;

  struct Options {
    std::shared_ptr<metricencoding::Encoder> compressor;
    std::shared_ptr<Forwarder> forwarder;
    std::shared_ptr<proto::Pool> pool;
    std::shared_ptr<Executor> executor;
    std::chrono::nanoseconds linger = std::chrono::milliseconds(100);
    size_t max_bytes = kMaxPayloadBytes;
    // Series bytes held at most, in the open batch, the ready ones and those in flight.
    size_t max_queued_bytes = size_t(256) << 20;
    // How long Close lets the requests in flight finish before it cancels them.
    std::chrono::nanoseconds drain_timeout = std::chrono::seconds(2);
  };

  explicit SendCoalescer(Options options);
  ~SendCoalescer();
  SendCoalescer(const SendCoalescer&) = delete;
  SendCoalescer& operator=(const SendCoalescer&) = delete;

  // Takes the series buffer into the open batch and returns without waiting; done runs once, on another thread or,
  // when the executor runs tasks inline or the payload is refused, before Submit returns.
  // With memory, a payload compressed at submit is compressed as one of the run that the memory follows (see
  // Encoder::EncodeRepeatingUsingPool); the memory is used before Submit returns.
  void Submit(proto::RepeatedMessageBuilder series, Done done, compress::SnappyRecompressor* memory = nullptr);

  // Sends the open batch and stops waiting for more; later payloads are sent on their own at once. Then waits for
  // the requests ready and in flight, at most drain_timeout before it cancels them. Idempotent.
  void Close();

  // Ends every request at once, those in flight and those queued, with "context canceled"; later payloads fail
  // the same way without being sent. Returns without waiting. Idempotent.
  void Cancel();

  // Series buffers (field 1) lent to the appenders from a scrape's first series until the request that carries
  // them has ended, so that thousands of idle loops do not each keep one as large as their last scrape. Lend gives
  // an empty one; Return takes back one that was never submitted.
  proto::RepeatedMessageBuilder LendBuffer();
  void ReturnBuffer(proto::RepeatedMessageBuilder buffer);

 private:
  struct Batch {
    std::vector<proto::RepeatedMessageBuilder> parts;   // the payloads' own buffers, in order
    std::vector<metricencoding::EncodedResult> blocks;  // or, with a joinable compressor, their outputs
    size_t bytes = 0;
    int64_t num_series = 0;
    std::vector<Done> dones;
    std::chrono::steady_clock::time_point deadline;
  };

  // Takes the payload (its buffer, or its output when it was compressed at once) into the batch.
  void AddLocked(Batch& batch, proto::RepeatedMessageBuilder series, metricencoding::EncodedResult block, size_t size,
                 int64_t num_series, Done done) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Makes a batch ready and takes what may be sent now into `start`.
  void ReadyLocked(Batch batch, std::vector<Batch>& start) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void StartableLocked(std::vector<Batch>& start) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Start(std::vector<Batch> batches);
  void Send(Batch batch);
  // The request of a batch whose payloads were compressed at once: their outputs joined, and forwarded.
  void Forward(Batch batch);
  // The outcome of a batch's request goes to each of its payloads.
  void Delivered(Batch batch, SendOutcome out);
  void Sent(Batch batch);
  // Keeps an emptied buffer for lending, unless enough are kept or it held an outsized series.
  void KeepLocked(proto::RepeatedMessageBuilder buffer) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Batch TakeOpenLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool IdleLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return ready_.empty() && in_flight_ == 0; }
  void Linger();
  // Waits for the requests ready and in flight, at most drain_timeout before it cancels them.
  void Drain();

  const Options options_;
  const size_t max_in_flight_;
  const bool compress_at_submit_;  // the compressor's outputs join
  const bool forward_at_once_;     // and the forwarder never waits
  const Context ctx_ = Context().WithCancel();
  absl::Mutex mu_;
  absl::CondVar wake_;  // the linger thread: a new open batch, or the close
  Batch open_ ABSL_GUARDED_BY(mu_);
  std::deque<Batch> ready_ ABSL_GUARDED_BY(mu_);  // waiting for a free slot, in order
  int64_t in_flight_ ABSL_GUARDED_BY(mu_) = 0;
  size_t queued_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<proto::RepeatedMessageBuilder> lendable_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::thread linger_thread_;
};

}  // namespace quorv::delivery::appender

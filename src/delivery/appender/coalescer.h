#pragma once

#include <absl/functional/any_invocable.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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
// A payload waits at most `linger` for others to join it; a batch is sent as soon as the next payload would take
// it past `max_bytes`, and a payload of `max_bytes` or more is sent on its own at once. Each batch is compressed
// once and handed to the forwarder on the executor; every payload's done runs with the outcome of the request
// that carried it. Memory is bounded by the executor's queue: Submit waits while the executor is saturated.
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
    // How long Close lets the requests in flight finish before it cancels them.
    std::chrono::nanoseconds drain_timeout = std::chrono::seconds(2);
  };

  explicit SendCoalescer(Options options);
  ~SendCoalescer();
  SendCoalescer(const SendCoalescer&) = delete;
  SendCoalescer& operator=(const SendCoalescer&) = delete;

  // Copies the series bytes (num_series messages) into the open batch; done runs once, on another thread or,
  // when the executor runs tasks inline, before Submit returns.
  void Submit(std::span<const uint8_t> series, int64_t num_series, Done done);

  // Sends the open batch and stops waiting for more; later payloads are sent on their own at once. Then waits for
  // the requests in flight, at most drain_timeout before it cancels them. Idempotent.
  void Close();

  // Ends every request at once, those in flight and those queued, with "context canceled"; later payloads fail
  // the same way without being sent. Returns without waiting. Idempotent.
  void Cancel();

  // Series buffers (field 1) lent to the appenders between a scrape's first series and its flush, so that
  // thousands of idle loops do not each keep one as large as their last scrape. Lend gives an empty one.
  proto::RepeatedMessageBuilder LendBuffer();
  void ReturnBuffer(proto::RepeatedMessageBuilder buffer);

 private:
  struct Batch {
    std::vector<uint8_t> bytes;
    int64_t num_series = 0;
    std::vector<Done> dones;
    std::chrono::steady_clock::time_point deadline;
  };

  void Send(Batch batch);
  Batch TakeOpenLocked();
  void Linger();

  const Options options_;
  const Context ctx_ = Context().WithCancel();
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  int64_t in_flight_ = 0;  // batches handed to the executor whose dones have not run
  Batch open_;
  std::vector<std::vector<uint8_t>> spare_;  // buffers of sent batches, for the next ones
  std::vector<proto::RepeatedMessageBuilder> lendable_;
  bool closed_ = false;
  std::thread linger_thread_;
};

}  // namespace quorv::delivery::appender

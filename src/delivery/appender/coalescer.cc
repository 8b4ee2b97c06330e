#include "delivery/appender/coalescer.h"

#include <absl/container/inlined_vector.h>
#include <absl/time/time.h>

#include <algorithm>
#include <utility>

#include "core/os/thread_name.h"

namespace quorv::delivery::appender {
namespace {

// Series buffers kept for lending: about the scrapes that run at once and the payloads waiting to be sent. One that
// grew past twice the largest payload held an outsized series and is not kept.
constexpr size_t kMaxLendable = 64;

}  // namespace

SendCoalescer::SendCoalescer(Options options)
    : options_(std::move(options)),
      max_in_flight_(std::max<size_t>(1, options_.executor->Concurrency())),
      compress_at_submit_(options_.compressor->Joinable()),
      forward_at_once_(compress_at_submit_ && options_.forwarder->Asynchronous()) {
  linger_thread_ = std::thread([this] {
    os::SetThreadName("coalesce");
    Linger();
  });
}

SendCoalescer::~SendCoalescer() {
  Close();
  // Payloads submitted after an earlier Close went out on their own: their dones may have run while their
  // requests are still ending.
  Drain();
}

void SendCoalescer::Submit(proto::RepeatedMessageBuilder series, Done done, compress::SnappyRecompressor* memory) {
  if (Error err = ctx_.Err()) {
    std::move(done)(SendOutcome{err, false});
    return;
  }
  const size_t size = series.Size();
  const int64_t num_series = series.NumMessages();
  metricencoding::EncodedResult block;
  if (compress_at_submit_) {
    auto compressed = memory != nullptr
                          ? options_.compressor->EncodeRepeatingUsingPool(series.RawBytes(), *options_.pool, *memory)
                          : options_.compressor->EncodeUsingPool(series.RawBytes(), *options_.pool);
    if (!compressed) {
      ReturnBuffer(std::move(series));
      std::move(done)(SendOutcome{compressed.error(), true});
      return;
    }
    block = std::move(*compressed);
  }
  std::vector<Batch> start;
  Done refused;
  {
    absl::MutexLock lock(&mu_);
    if (queued_bytes_ + size > options_.max_queued_bytes) {
      refused = std::move(done);
      KeepLocked(std::move(series));
    } else if (closed_ || size >= options_.max_bytes) {
      queued_bytes_ += size;
      Batch alone;
      AddLocked(alone, std::move(series), std::move(block), size, num_series, std::move(done));
      ReadyLocked(std::move(alone), start);
    } else {
      queued_bytes_ += size;
      if (open_.bytes + size > options_.max_bytes) ReadyLocked(TakeOpenLocked(), start);
      const bool opened = open_.dones.empty();
      AddLocked(open_, std::move(series), std::move(block), size, num_series, std::move(done));
      if (open_.bytes + size > options_.max_bytes) {
        // A second payload of this size would not fit: the batch goes now rather than at the next payload or at the
        // end of its linger, and the linger thread is not woken for it.
        ReadyLocked(TakeOpenLocked(), start);
      } else if (opened) {
        open_.deadline = std::chrono::steady_clock::now() + options_.linger;
        wake_.Signal();
      }
    }
  }
  if (refused) {
    std::move(refused)(SendOutcome{errors::Plain("send queue is full"), false});
    return;
  }
  Start(std::move(start));
}

void SendCoalescer::Close() {
  {
    absl::MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    wake_.Signal();
  }
  linger_thread_.join();
  Drain();
}

void SendCoalescer::Drain() {
  absl::MutexLock lock(&mu_);
  const absl::Condition idle(this, &SendCoalescer::IdleLocked);
  if (!mu_.AwaitWithTimeout(idle, absl::FromChrono(options_.drain_timeout))) {
    ctx_.Cancel();
    mu_.Await(idle);
  }
}

void SendCoalescer::Cancel() { ctx_.Cancel(); }

proto::RepeatedMessageBuilder SendCoalescer::LendBuffer() {
  {
    absl::MutexLock lock(&mu_);
    if (!lendable_.empty()) {
      proto::RepeatedMessageBuilder b = std::move(lendable_.back());
      lendable_.pop_back();
      return b;
    }
  }
  return proto::RepeatedMessageBuilder(1);
}

void SendCoalescer::ReturnBuffer(proto::RepeatedMessageBuilder buffer) {
  absl::MutexLock lock(&mu_);
  KeepLocked(std::move(buffer));
}

void SendCoalescer::KeepLocked(proto::RepeatedMessageBuilder buffer) {
  if (buffer.Capacity() > 2 * options_.max_bytes || lendable_.size() >= kMaxLendable) return;
  buffer.Reset();
  lendable_.push_back(std::move(buffer));
}

void SendCoalescer::AddLocked(Batch& batch, proto::RepeatedMessageBuilder series, metricencoding::EncodedResult block,
                              size_t size, int64_t num_series, Done done) {
  if (compress_at_submit_) {
    batch.blocks.push_back(std::move(block));
    KeepLocked(std::move(series));
  } else {
    batch.parts.push_back(std::move(series));
  }
  batch.bytes += size;
  batch.num_series += num_series;
  batch.dones.push_back(std::move(done));
}

SendCoalescer::Batch SendCoalescer::TakeOpenLocked() {
  Batch b = std::move(open_);
  open_ = Batch{};
  return b;
}

void SendCoalescer::ReadyLocked(Batch batch, std::vector<Batch>& start) {
  ready_.push_back(std::move(batch));
  StartableLocked(start);
}

void SendCoalescer::StartableLocked(std::vector<Batch>& start) {
  while (in_flight_ < static_cast<int64_t>(max_in_flight_) && !ready_.empty()) {
    start.push_back(std::move(ready_.front()));
    ready_.pop_front();
    ++in_flight_;
  }
}

void SendCoalescer::Linger() {
  mu_.Lock();
  for (;;) {
    if (closed_) break;
    if (open_.dones.empty()) {
      wake_.Wait(&mu_);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < open_.deadline) {
      wake_.WaitWithTimeout(&mu_, absl::FromChrono(open_.deadline - now));
      continue;
    }
    std::vector<Batch> start;
    ReadyLocked(TakeOpenLocked(), start);
    mu_.Unlock();
    Start(std::move(start));
    mu_.Lock();
  }
  std::vector<Batch> start;
  if (!open_.dones.empty()) ReadyLocked(TakeOpenLocked(), start);
  mu_.Unlock();
  Start(std::move(start));
}

void SendCoalescer::Start(std::vector<Batch> batches) {
  for (auto& b : batches) Send(std::move(b));
}

void SendCoalescer::Send(Batch batch) {
  if (compress_at_submit_) {
    if (forward_at_once_) return Forward(std::move(batch));
    options_.executor->Post([this, batch = std::move(batch)]() mutable { Forward(std::move(batch)); });
    return;
  }
  options_.executor->Post([this, batch = std::move(batch)]() mutable {
    // A cancelled batch is not compressed: after a cancel the queue empties at once.
    if (Error err = ctx_.Err()) return Delivered(std::move(batch), SendOutcome{err, false});
    // Views of the joined buffers, on the stack for the handful of payloads a batch usually holds.
    absl::InlinedVector<std::span<const uint8_t>, 16> pieces;
    pieces.reserve(batch.parts.size());
    for (const auto& part : batch.parts) pieces.push_back(part.RawBytes());
    auto encoded = options_.compressor->EncodePiecesUsingPool(pieces, *options_.pool);
    const int64_t num_series = batch.num_series;
    // The thread goes back to the pool while the request (and any retry of it) runs.
    ForwardCompressedAsync(
        ctx_, *options_.compressor, *options_.forwarder, std::move(encoded), num_series,
        [this, batch = std::move(batch)](SendOutcome out) mutable { Delivered(std::move(batch), std::move(out)); });
  });
}

void SendCoalescer::Forward(Batch batch) {
  if (Error err = ctx_.Err()) return Delivered(std::move(batch), SendOutcome{err, false});
  Result<metricencoding::EncodedResult> request;
  if (batch.blocks.size() == 1) {
    request = std::move(batch.blocks[0]);
  } else {
    absl::InlinedVector<std::span<const uint8_t>, 16> outputs;
    outputs.reserve(batch.blocks.size());
    for (const auto& b : batch.blocks) outputs.push_back(b.Encoded());
    request = options_.compressor->JoinUsingPool(outputs, *options_.pool);
  }
  batch.blocks.clear();
  const int64_t num_series = batch.num_series;
  ForwardCompressedAsync(
      ctx_, *options_.compressor, *options_.forwarder, std::move(request), num_series,
      [this, batch = std::move(batch)](SendOutcome out) mutable { Delivered(std::move(batch), std::move(out)); });
}

void SendCoalescer::Delivered(Batch batch, SendOutcome out) {
  // The buffers are ready for lending before the payloads learn of the end: a loop whose flush has ended finds
  // its own buffer again for its next scrape.
  {
    absl::MutexLock lock(&mu_);
    for (auto& part : batch.parts) KeepLocked(std::move(part));
    batch.parts.clear();
  }
  for (auto& done : batch.dones) std::move(done)(out);
  Sent(std::move(batch));
}

// The end of a request: its slot goes to the next ready batch. Nothing of the coalescer is touched once it is
// idle and the lock is released, since a Close waiting for that may go on to destroy it.
void SendCoalescer::Sent(Batch batch) {
  std::vector<Batch> start;
  {
    absl::MutexLock lock(&mu_);
    --in_flight_;
    queued_bytes_ -= batch.bytes;
    StartableLocked(start);
  }
  if (!start.empty()) Start(std::move(start));
}

}  // namespace quorv::delivery::appender

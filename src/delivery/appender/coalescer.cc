#include "delivery/appender/coalescer.h"

#include <utility>

namespace quorv::delivery::appender {
namespace {

// Buffers of sent batches kept for the next ones; more would only hold memory.
constexpr size_t kMaxSpareBuffers = 2;
// Series buffers kept for lending: about the scrapes that run at once. One that grew past the largest payload held
// an outsized series and is not kept.
constexpr size_t kMaxLendable = 64;

}  // namespace

SendCoalescer::SendCoalescer(Options options) : options_(std::move(options)) {
  linger_thread_ = std::thread([this] { Linger(); });
}

SendCoalescer::~SendCoalescer() { Close(); }

void SendCoalescer::Submit(std::span<const uint8_t> series, int64_t num_series, Done done) {
  if (Error err = ctx_.Err()) {
    std::move(done)(SendOutcome{err, false});
    return;
  }
  Batch full;
  Batch alone;
  {
    std::lock_guard lock(mu_);
    if (closed_ || series.size() >= options_.max_bytes) {
      alone.bytes.assign(series.begin(), series.end());
      alone.num_series = num_series;
      alone.dones.push_back(std::move(done));
    } else {
      if (open_.bytes.size() + series.size() > options_.max_bytes) full = TakeOpenLocked();
      if (open_.dones.empty()) {
        if (open_.bytes.capacity() == 0) {
          if (!spare_.empty()) {
            open_.bytes = std::move(spare_.back());
            spare_.pop_back();
          } else {
            open_.bytes.reserve(options_.max_bytes);
          }
        }
        open_.deadline = std::chrono::steady_clock::now() + options_.linger;
        wake_.notify_one();
      }
      open_.bytes.insert(open_.bytes.end(), series.begin(), series.end());
      open_.num_series += num_series;
      open_.dones.push_back(std::move(done));
    }
  }
  // Posting may wait for room in the executor: never under the lock, so the linger thread is not held up.
  if (!full.dones.empty()) Send(std::move(full));
  if (!alone.dones.empty()) Send(std::move(alone));
}

void SendCoalescer::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  wake_.notify_one();
  linger_thread_.join();
  std::unique_lock lock(mu_);
  if (!idle_.wait_for(lock, options_.drain_timeout, [&] { return in_flight_ == 0; })) {
    ctx_.Cancel();
    idle_.wait(lock, [&] { return in_flight_ == 0; });
  }
}

void SendCoalescer::Cancel() { ctx_.Cancel(); }

proto::RepeatedMessageBuilder SendCoalescer::LendBuffer() {
  {
    std::lock_guard lock(mu_);
    if (!lendable_.empty()) {
      proto::RepeatedMessageBuilder b = std::move(lendable_.back());
      lendable_.pop_back();
      return b;
    }
  }
  return proto::RepeatedMessageBuilder(1);
}

void SendCoalescer::ReturnBuffer(proto::RepeatedMessageBuilder buffer) {
  if (buffer.Capacity() > 2 * options_.max_bytes) return;
  buffer.Reset();
  std::lock_guard lock(mu_);
  if (lendable_.size() < kMaxLendable) lendable_.push_back(std::move(buffer));
}

SendCoalescer::Batch SendCoalescer::TakeOpenLocked() {
  Batch b = std::move(open_);
  open_ = Batch{};
  return b;
}

void SendCoalescer::Linger() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) break;
    if (open_.dones.empty()) {
      wake_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < open_.deadline) {
      wake_.wait_until(lock, open_.deadline);
      continue;
    }
    Batch b = TakeOpenLocked();
    lock.unlock();
    Send(std::move(b));
    lock.lock();
  }
  Batch last = TakeOpenLocked();
  lock.unlock();
  if (!last.dones.empty()) Send(std::move(last));
}

void SendCoalescer::Send(Batch batch) {
  {
    std::lock_guard lock(mu_);
    ++in_flight_;
  }
  options_.executor->Post([this, batch = std::move(batch)]() mutable {
    // A cancelled batch is not compressed: after a cancel the queue empties at once.
    SendOutcome out{ctx_.Err(), false};
    if (!out.err) {
      out = ForwardCompressed(ctx_, *options_.compressor, *options_.forwarder,
                              options_.compressor->EncodeUsingPool(batch.bytes, *options_.pool), batch.num_series);
    }
    if (batch.bytes.capacity() >= options_.max_bytes) {
      batch.bytes.clear();
      std::lock_guard lock(mu_);
      if (spare_.size() < kMaxSpareBuffers) spare_.push_back(std::move(batch.bytes));
    }
    for (auto& done : batch.dones) std::move(done)(out);
    std::lock_guard lock(mu_);
    if (--in_flight_ == 0) idle_.notify_all();
  });
}

}  // namespace quorv::delivery::appender

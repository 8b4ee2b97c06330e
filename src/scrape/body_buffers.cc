#include "scrape/body_buffers.h"

#include <algorithm>
#include <cstring>

#include "scrape/textparse/parser_error.h"

namespace quorv::scrape {
namespace asio = boost::asio;

// The buffers grow with what comes, up to about kBufferSize: most bodies are a few KiB, and a reader holds its
// buffers for as long as its exchange lasts, the wait for the answer included.
ReadAhead::ReadAhead() = default;

void ReadAhead::Begin(http::Client* client, http::Transfer* t) {
  std::lock_guard lock(mu_);
  for (Buffer& b : bufs_) {
    b.bytes.clear();
    // A buffer that grew for an outsized piece goes back to its size.
    if (b.bytes.capacity() > 2 * kBufferSize) b.bytes.shrink_to_fit();
  }
  filling_ = reading_ = kNone;
  ready_count_ = 0;
  free_[0] = 0;
  free_[1] = 1;
  free_count_ = 2;
  paused_ = head_ = ended_ = false;
  waiter_.reset();
  client_ = client;
  transfer_ = t;
  // The exchange about to start.
  generation_ = t->generation() + 1;
}

void ReadAhead::Wake(Waiter w) {
  // Never inline: the caller may be the client's thread, or hold the reader's lock on the way out.
  asio::post(std::move(w));
}

void ReadAhead::Notify(std::unique_lock<std::mutex>& lock) {
  ++events_;
  std::optional<Waiter> w = std::move(waiter_);
  waiter_.reset();
  lock.unlock();
  if (w) Wake(std::move(*w));
}

bool ReadAhead::OnHead(const http::Transfer& t) {
  // The head alone wakes nobody: the body follows, and a small one usually ends in the same round of the client.
  std::lock_guard lock(mu_);
  head_ = t.status == 200;
  return t.status == 200;
}

size_t ReadAhead::OnData(std::string_view data) {
  std::unique_lock lock(mu_);
  const int ready_before = ready_count_;
  if (filling_ != kNone && !bufs_[filling_].bytes.empty() && bufs_[filling_].bytes.size() + data.size() > kBufferSize) {
    ready_[ready_count_++] = filling_;
    filling_ = kNone;
  }
  size_t taken = BodyConsumer::kPause;
  if (filling_ == kNone && free_count_ > 0) filling_ = free_[--free_count_];
  if (filling_ == kNone) {
    paused_ = true;
  } else {
    // Larger than a buffer only when the transport hands over an outsized piece: the buffer grows for it.
    bufs_[filling_].bytes.append(data);
    if (bufs_[filling_].bytes.size() >= kBufferSize) {
      ready_[ready_count_++] = filling_;
      filling_ = kNone;
    }
    taken = data.size();
  }
  if (ready_count_ != ready_before) {
    Notify(lock);
  } else if (waiter_) {
    // A waiting reader is told of a part-filled buffer once the client's round is over: by then the round may have
    // brought more, or the end, and one wake-up serves them all.
    client_->CallAtRoundEnd(transfer_);
  } else {
    // One that is busy takes the bytes when it asks next.
    ++events_;
  }
  return taken;
}

void ReadAhead::OnRoundEnd() {
  std::unique_lock lock(mu_);
  if (waiter_) Notify(lock);
}

void ReadAhead::OnEnd() {
  std::unique_lock lock(mu_);
  ended_ = true;
  Notify(lock);
}

std::string_view ReadAhead::Take(bool* ended) {
  bool resume = false;
  std::string_view out;
  {
    std::lock_guard lock(mu_);
    *ended = ended_;
    if (reading_ != kNone) {
      bufs_[reading_].bytes.clear();
      free_[free_count_++] = reading_;
      reading_ = kNone;
      resume = paused_;
      paused_ = false;
    }
    if (ready_count_ > 0) {
      reading_ = ready_[0];
      ready_[0] = ready_[1];
      --ready_count_;
    } else if (filling_ != kNone && !bufs_[filling_].bytes.empty()) {
      // The reader is waiting for bytes: the part-filled buffer goes to it, and the client fills the other one.
      reading_ = filling_;
      filling_ = kNone;
    }
    if (reading_ != kNone) out = bufs_[reading_].bytes;
  }
  if (resume) client_->Resume(transfer_, generation_);
  return out;
}

bool ReadAhead::head() const {
  std::lock_guard lock(mu_);
  return head_;
}

bool ReadAhead::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

uint64_t ReadAhead::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void ReadAhead::SetWaiter(uint64_t seen, Waiter wake) {
  std::unique_lock lock(mu_);
  if (events_ != seen) {
    lock.unlock();
    Wake(std::move(wake));
    return;
  }
  waiter_.emplace(std::move(wake));
}

asio::awaitable<void> ReadAhead::Changed(uint64_t seen) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, seen](Waiter handler) { SetWaiter(seen, std::move(handler)); }, asio::use_awaitable);
}

size_t BodyStream::Count(const char* p, size_t n) {
  bytes_read_ += static_cast<int64_t>(n);
  if (sample_.size() < kSampleSize) sample_.append(p, std::min(n, kSampleSize - sample_.size()));
  return n;
}

Result<size_t> BodyStream::Read(std::span<char> dst) {
  if (dst.empty()) return size_t{0};
  for (;;) {
    if (!cur_.empty()) {
      if (gzip_ != nullptr) {
        auto n = gzip_->Inflate(&cur_, dst);
        if (!n) return Fail(n.error());
        if (*n > 0) return Count(dst.data(), *n);
        continue;
      }
      const size_t n = std::min(dst.size(), cur_.size());
      std::memcpy(dst.data(), cur_.data(), n);
      cur_.remove_prefix(n);
      return Count(dst.data(), n);
    }
    if (ended_) {
      if (Error err = end_error_()) return Fail(err);
      if (gzip_ != nullptr) {
        // The inflater may still owe output for input it has already taken.
        auto n = gzip_->Inflate(&cur_, dst);
        if (!n) return Fail(n.error());
        if (*n > 0) return Count(dst.data(), *n);
        if (Error err = gzip_->Finish()) return Fail(err);
      }
      return Fail(textparse::ErrEOF());
    }
    if (fiber_ != nullptr) MaybeYield();
    bool ended = false;
    cur_ = ra_.Take(&ended);
    if (!cur_.empty()) continue;
    // Ended before this Take looked: it has had every byte.
    if (ended) {
      ended_ = true;
      continue;
    }
    // Without a fiber nothing more can come: the body had ended before it was read.
    if (fiber_ == nullptr) return Fail(errors::New("read of a body that has not arrived, outside a parse fiber"));
    fiber_->Suspend();
    running_since_ = std::chrono::steady_clock::now();
  }
}

void BodyStream::MaybeYield() {
  const auto now = std::chrono::steady_clock::now();
  if (running_since_ == std::chrono::steady_clock::time_point{}) {
    running_since_ = now;
    if (slice_ > std::chrono::nanoseconds::zero()) return;
  }
  if (now - running_since_ < slice_) return;
  yielded_ = true;
  fiber_->Suspend();
  running_since_ = std::chrono::steady_clock::now();
}

}  // namespace quorv::scrape

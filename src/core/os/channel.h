#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

// A bounded, thread-safe channel between tasks, after Go's channels.
namespace quorv::os {

// Capacity n > 0: Send waits while n values are queued. Capacity 0: a rendezvous, where Send returns only once
// a receiver has taken the value, so the sender knows it was handed over.
//
// Close ends the channel: later and waiting sends fail (and drop their value); receivers still get the values
// that were queued before, then nothing. A rendezvous value not yet taken at Close is withdrawn, so its sender
// learns that it was not handed over.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room (or, with capacity 0, for a receiver to take the value). false when the channel is closed.
  bool Send(T value) {
    absl::MutexLock lock(&mu_);
    while (!closed_ && !HasRoom()) not_full_.Wait(&mu_);
    if (closed_) return false;
    items_.push_back(std::move(value));
    const uint64_t ticket = ++sent_;
    not_empty_.Signal();
    if (capacity_ > 0) return true;
    while (received_ < ticket && !closed_) not_full_.Wait(&mu_);
    return received_ >= ticket;
  }

  // Sends only when that needs no wait: there is room, or (capacity 0) a receiver is waiting for a value.
  bool TrySend(T value) {
    absl::MutexLock lock(&mu_);
    if (closed_) return false;
    if (capacity_ == 0 ? (waiting_receivers_ == 0 || !items_.empty()) : items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    ++sent_;
    not_empty_.Signal();
    return true;
  }

  // Waits for a value; nullopt once the channel is closed and drained, or on an Interrupt.
  std::optional<T> Receive() {
    absl::MutexLock lock(&mu_);
    ++waiting_receivers_;
    while (!closed_ && items_.empty() && !interrupted_) not_empty_.Wait(&mu_);
    --waiting_receivers_;
    return TakeOrInterruptedLocked();
  }

  // A value that is there now, else nullopt.
  std::optional<T> TryReceive() {
    absl::MutexLock lock(&mu_);
    return TakeLocked();
  }

  // Waits at most timeout for a value; nullopt on time-out or once closed and drained.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    const absl::Time deadline = absl::Now() + absl::FromChrono(timeout);
    absl::MutexLock lock(&mu_);
    ++waiting_receivers_;
    while (!closed_ && items_.empty() && !interrupted_) {
      if (not_empty_.WaitWithDeadline(&mu_, deadline)) break;  // timed out
    }
    --waiting_receivers_;
    return TakeOrInterruptedLocked();
  }

  // Ends the waits of Receive and ReceiveFor without a value: the receivers waiting now return nullopt, or, when
  // none is waiting, the next one that would wait does. So a receiver that also watches for something else (a
  // shutdown) needs no time-out to see it: whoever changes that interrupts the channel after the change.
  void Interrupt() {
    absl::MutexLock lock(&mu_);
    interrupted_ = true;
    not_empty_.SignalAll();
  }

  // Idempotent.
  void Close() {
    absl::MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    if (capacity_ == 0) items_.clear();  // withdrawn: their senders see the close
    not_empty_.SignalAll();
    not_full_.SignalAll();
  }

  bool closed() const {
    absl::MutexLock lock(&mu_);
    return closed_;
  }
  size_t capacity() const { return capacity_; }
  // Values queued and not yet received.
  size_t size() const {
    absl::MutexLock lock(&mu_);
    return items_.size();
  }

 private:
  // A rendezvous holds at most one value in hand-over at a time.
  bool HasRoom() const ABSL_SHARED_LOCKS_REQUIRED(mu_) { return items_.size() < (capacity_ == 0 ? 1 : capacity_); }

  // A value that is there, or else the interrupt that ended the wait, used up once no receiver waits any more.
  std::optional<T> TakeOrInterruptedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (items_.empty() && waiting_receivers_ == 0) interrupted_ = false;
    return TakeLocked();
  }

  std::optional<T> TakeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    ++received_;
    not_full_.SignalAll();
    return v;
  }

  const size_t capacity_;
  mutable absl::Mutex mu_;
  absl::CondVar not_empty_;
  absl::CondVar not_full_;
  std::deque<T> items_ ABSL_GUARDED_BY(mu_);
  uint64_t sent_ ABSL_GUARDED_BY(mu_) = 0;  // values ever queued
  uint64_t received_ ABSL_GUARDED_BY(mu_) =
      0;  // values ever taken; a rendezvous sender waits until it passes its ticket
  size_t waiting_receivers_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool interrupted_ ABSL_GUARDED_BY(mu_) = false;  // until the receivers it woke, or the next one, have returned
};

}  // namespace quorv::os

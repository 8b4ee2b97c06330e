#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <cstdint>
#include <stop_token>

namespace quorv::cache {

// A one-shot broadcast: Fire wakes every waiter at once, and later waits return at once.
class LoadSignal {
 public:
  void Fire() {
    absl::MutexLock l(&mu_);
    fired_ = true;
  }

  // Blocks until the signal fires (true) or stop is requested first (false).
  bool Wait(const std::stop_token& stop) {
    // Taking and dropping the lock makes the waiter re-check its condition once stop is requested.
    std::stop_callback wake(stop, [this] { absl::MutexLock l(&mu_); });
    absl::MutexLock l(&mu_);
    auto ready = [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return fired_ || stop.stop_requested(); };
    ++waiters_;
    mu_.Await(absl::Condition(&ready));
    --waiters_;
    return fired_;
  }

  // Callers blocked in Wait right now.
  int Waiters() {
    absl::MutexLock l(&mu_);
    return waiters_;
  }

 private:
  absl::Mutex mu_;
  bool fired_ ABSL_GUARDED_BY(mu_) = false;
  int waiters_ ABSL_GUARDED_BY(mu_) = 0;
};

// A bounded pool of load tokens: at most `capacity` holders at once.
class Leases {
 public:
  explicit Leases(int64_t capacity) : available_(capacity) {}

  // Takes a token (true), or gives up when stop is requested before one is free (false).
  bool Acquire(const std::stop_token& stop) {
    std::stop_callback wake(stop, [this] { absl::MutexLock l(&mu_); });
    absl::MutexLock l(&mu_);
    auto ready = [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return available_ > 0 || stop.stop_requested(); };
    mu_.Await(absl::Condition(&ready));
    if (available_ == 0) return false;
    --available_;
    return true;
  }

  void Release() {
    absl::MutexLock l(&mu_);
    ++available_;
  }

 private:
  absl::Mutex mu_;
  int64_t available_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::cache

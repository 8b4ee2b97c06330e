#pragma once

#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>

#include <chrono>
#include <cstdint>

namespace quorv::delivery {

// Counts unfinished tasks; Wait returns once the count is back at zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    absl::MutexLock lock(&mu_);
    count_ += n;
  }
  void Done() { Add(-1); }
  void Wait() {
    absl::MutexLock lock(&mu_);
    mu_.Await(absl::Condition(this, &WaitGroup::ZeroLocked));
  }
  // Wait for at most timeout; false when tasks are still unfinished then.
  bool WaitFor(std::chrono::nanoseconds timeout) {
    absl::MutexLock lock(&mu_);
    return mu_.AwaitWithTimeout(absl::Condition(this, &WaitGroup::ZeroLocked), absl::FromChrono(timeout));
  }

 private:
  bool ZeroLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return count_ == 0; }

  absl::Mutex mu_;
  int64_t count_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace quorv::delivery

#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/handlers/clock.h"

namespace quorv::handlers::testing {

// A clock whose timers fire only when the test says so.
class FakeClock final : public Clock {
 public:
  struct Pending {
    std::chrono::nanoseconds delay;
    std::function<void()> fn;
    bool stopped = false;
    bool fired = false;
  };

  std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) override;

  size_t size() const;
  std::chrono::nanoseconds delay(size_t i) const;
  bool stopped(size_t i) const;
  // Runs timer i's call, stopped or not (a stopped timer may already have been on its way).
  void Fire(size_t i);

 private:
  mutable absl::Mutex mu_;
  std::vector<std::shared_ptr<Pending>> timers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::handlers::testing

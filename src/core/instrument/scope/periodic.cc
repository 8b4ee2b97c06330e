#include "core/instrument/scope/periodic.h"

#include "core/os/thread_name.h"

namespace quorv::instrument::scope {

void PeriodicTask::Start(std::chrono::nanoseconds interval, std::function<void()> fn) {
  absl::MutexLock lock(&mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this, interval, fn = std::move(fn)] {
    os::SetThreadName("scope-periodic");
    auto next = std::chrono::steady_clock::now() + interval;
    mu_.Lock();
    while (!stop_) {
      // Timed against the steady clock, so that a change of the wall clock neither stalls nor rushes a tick.
      const auto now = std::chrono::steady_clock::now();
      if (now < next) {
        cv_.WaitWithTimeout(&mu_, absl::FromChrono(next - now));
        continue;
      }
      mu_.Unlock();
      fn();
      mu_.Lock();
      // Skip ticks that a slow run has already missed, as a ticker drops them.
      const auto after = std::chrono::steady_clock::now();
      next += interval;
      if (next <= after) next = after + interval;
    }
    mu_.Unlock();
  });
}

void PeriodicTask::Stop() {
  std::thread t;
  {
    absl::MutexLock lock(&mu_);
    if (!thread_.joinable()) return;
    stop_ = true;
    t = std::move(thread_);
  }
  cv_.SignalAll();
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // stopped from its own run: the loop sees stop_ and ends
    return;
  }
  t.join();
}

bool PeriodicTask::Running() const {
  absl::MutexLock lock(&mu_);
  return thread_.joinable();
}

}  // namespace quorv::instrument::scope

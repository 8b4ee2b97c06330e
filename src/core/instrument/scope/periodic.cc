#include "core/instrument/scope/periodic.h"

#include "core/os/thread_name.h"

namespace quorv::instrument::scope {

void PeriodicTask::Start(std::chrono::nanoseconds interval, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this, interval, fn = std::move(fn)] {
    os::SetThreadName("scope-periodic");
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (cv_.wait_until(lock, next, [this] { return stop_; })) break;
      lock.unlock();
      fn();
      lock.lock();
      // Skip ticks that a slow run has already missed, as a ticker drops them.
      auto now = std::chrono::steady_clock::now();
      next += interval;
      if (next <= now) next = now + interval;
    }
  });
}

void PeriodicTask::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    stop_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // stopped from its own run: the loop sees stop_ and ends
    return;
  }
  t.join();
}

bool PeriodicTask::Running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

}  // namespace quorv::instrument::scope

#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <functional>
#include <thread>

// One thread that runs a function on every tick of a fixed interval until it is stopped. Ticks keep to the
// schedule (a slow run does not push later ticks back), like a ticker.
namespace quorv::instrument::scope {

class PeriodicTask {
 public:
  PeriodicTask() = default;
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  ~PeriodicTask() { Stop(); }

  // Starts the thread; a task that is already running is left as it is.
  void Start(std::chrono::nanoseconds interval, std::function<void()> fn);
  // Wakes the thread, waits for it to end; a run in progress completes first. Does nothing when not running.
  void Stop();
  bool Running() const;

 private:
  mutable absl::Mutex mu_;
  absl::CondVar cv_;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::instrument::scope

#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorv::retry {

// The buffer's long-lived threads, counted so that a close can wait for them a bounded time. A thread still running
// when the wait ends is let go: whatever it touches it holds shared ownership of.
class TaskGroup {
 public:
  TaskGroup() : count_(std::make_shared<Count>()) {}
  ~TaskGroup() { Release(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread with that name (at most 15 characters).
  void Go(std::string name, std::function<void()> fn);
  // Waits until every thread has ended or the timeout has passed; true when all ended.
  bool WaitFor(std::chrono::nanoseconds timeout);
  // Joins the threads that ended and detaches the others.
  void Release();

 private:
  struct Count {
    absl::Mutex mu;
    int running ABSL_GUARDED_BY(mu) = 0;
  };
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<Count> count_;
  absl::Mutex mu_;
  std::vector<Task> tasks_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::retry

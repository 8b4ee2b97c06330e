#pragma once

#include <absl/functional/any_invocable.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorv::delivery {

// Runs the send tasks of the appenders: compression and hand-over of one payload each.
class Executor {
 public:
  using Task = absl::AnyInvocable<void() &&>;
  virtual ~Executor() = default;
  // Runs task soon, on some thread of the executor. May wait while the executor is saturated.
  virtual void Post(Task task) = 0;
};

// A fixed set of worker threads over one bounded queue. Post waits while the queue is full, so producers slow
// down to the pace of delivery instead of piling up payload copies. Stop (or the destructor) runs what is queued
// and joins the workers; tasks posted after Stop run on the caller's thread.
class ThreadPoolExecutor final : public Executor {
 public:
  struct Options {
    size_t threads = 0;     // 0: twice the hardware threads, at least 8
    size_t max_queued = 0;  // 0: 4096 tasks
  };

  explicit ThreadPoolExecutor(Options options);
  ThreadPoolExecutor() : ThreadPoolExecutor(Options{}) {}
  ~ThreadPoolExecutor() override;
  ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
  ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

  void Post(Task task) override;
  void Stop();
  size_t Threads() const { return workers_.size(); }

 private:
  void Work();

  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Runs every task at once on the caller's thread: for tests and for callers that are a task already.
class InlineExecutor final : public Executor {
 public:
  void Post(Task task) override { std::move(task)(); }
};

}  // namespace quorv::delivery

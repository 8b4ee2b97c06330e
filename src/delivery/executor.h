#pragma once

#include <absl/functional/any_invocable.h>
#include <absl/synchronization/mutex.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorv::delivery {

// Runs the send tasks of the appenders: compression and hand-over of one payload each. A forwarder that waits for
// its backend (the metric clients) holds its thread for as long as the call takes, so the sends have threads of
// their own, apart from the scrape workers and the server's; remote write hands its request over and is called back.
class Executor {
 public:
  using Task = absl::AnyInvocable<void() &&>;
  virtual ~Executor() = default;
  // Runs task soon, on some thread of the executor. Never waits: the callers bound what they hand over (the
  // coalescer keeps at most Concurrency() requests here, the buffered appender its in-flight limit, a scrape
  // appender the sends of one scrape, awaited by its flush).
  virtual void Post(Task task) = 0;
  // How many tasks run at once.
  virtual size_t Concurrency() const = 0;
};

// An Asio io_context run by a fixed set of threads named "<name>-<i>". Stop (or the destructor) runs what is
// queued and joins the threads; tasks posted after Stop run on the caller's thread.
class ThreadPoolExecutor final : public Executor {
 public:
  struct Options {
    size_t threads = 0;  // 0: twice the hardware threads, at least 8
    std::string name = "send";
  };

  explicit ThreadPoolExecutor(Options options);
  ThreadPoolExecutor() : ThreadPoolExecutor(Options{}) {}
  ~ThreadPoolExecutor() override;
  ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
  ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

  void Post(Task task) override;
  size_t Concurrency() const override { return threads_.size(); }
  void Stop();
  size_t Threads() const { return threads_.size(); }

 private:
  boost::asio::io_context io_;
  absl::Mutex mu_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_;
};

// Runs every task at once on the caller's thread: for tests and for callers that are a task already.
class InlineExecutor final : public Executor {
 public:
  void Post(Task task) override { std::move(task)(); }
  size_t Concurrency() const override { return 1; }
};

}  // namespace quorv::delivery

#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "traces/sender/best_effort_sender.h"
#include "traces/sender/clock.h"

namespace quorv::traces::sender::testing {

// A clock whose sleeps only move its own time forward.
class SteppingClock final : public SenderClock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(now_.load())); }
  void Sleep(std::chrono::nanoseconds d) const override { now_.fetch_add(d.count()); }
  void Advance(std::chrono::nanoseconds d) const { now_.fetch_add(d.count()); }

 private:
  mutable std::atomic<int64_t> now_{1'000'000'000};
};

// An event loop on a thread of its own, for the sends.
class LoopThread {
 public:
  LoopThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~LoopThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A span handler whose calls stay open until the test ends them.
class HeldIngest {
 public:
  struct Call {
    core::Context ctx;
    BatchPtr batch;
    CallOptions options;
    SendDone done;
  };

  IngestSpanBatchFn Fn() {
    return [this](const core::Context& ctx, const BatchPtr& batch, const CallOptions& options, SendDone done) {
      absl::MutexLock lock(&mu_);
      calls_.push_back({ctx, batch, options, std::move(done)});
    };
  }
  // Waits (a few seconds at most) until n calls have arrived in all.
  bool WaitForCalls(size_t n) {
    absl::MutexLock lock(&mu_);
    auto enough = [this, n]() ABSL_SHARED_LOCKS_REQUIRED(mu_) { return calls_.size() >= n; };
    return mu_.AwaitWithTimeout(absl::Condition(&enough), absl::Seconds(10));
  }
  size_t Count() {
    absl::MutexLock lock(&mu_);
    return calls_.size();
  }
  // Ends call i with err.
  void Finish(size_t i, Error err = {}) {
    SendDone done;
    {
      absl::MutexLock lock(&mu_);
      done = std::move(calls_.at(i).done);
    }
    std::move(done)(std::move(err));
  }
  Call Get(size_t i) {
    absl::MutexLock lock(&mu_);
    Call& c = calls_.at(i);
    return {c.ctx, c.batch, c.options, nullptr};
  }

 private:
  absl::Mutex mu_;
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
};

// Waits (a few seconds at most) until pred holds; for work that ends on another thread.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace quorv::traces::sender::testing

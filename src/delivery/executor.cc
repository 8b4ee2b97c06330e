#include "delivery/executor.h"

#include <algorithm>

namespace quorv::delivery {

ThreadPoolExecutor::ThreadPoolExecutor(Options options) : max_queued_(options.max_queued ? options.max_queued : 4096) {
  size_t n = options.threads;
  if (n == 0) n = std::max<size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
  workers_.reserve(n);
  for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
}

ThreadPoolExecutor::~ThreadPoolExecutor() { Stop(); }

void ThreadPoolExecutor::Post(Task task) {
  {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return stopping_ || queue_.size() < max_queued_; });
    if (!stopping_) {
      queue_.push_back(std::move(task));
      not_empty_.notify_one();
      return;
    }
  }
  std::move(task)();
}

void ThreadPoolExecutor::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  for (auto& w : workers_) w.join();
}

void ThreadPoolExecutor::Work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything queued has run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    not_full_.notify_one();
    std::move(task)();
  }
}

}  // namespace quorv::delivery

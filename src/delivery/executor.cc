#include "delivery/executor.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "core/os/thread_name.h"

namespace quorv::delivery {

ThreadPoolExecutor::ThreadPoolExecutor(Options options) {
  size_t n = options.threads;
  if (n == 0) n = std::max<size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
  work_.emplace(io_.get_executor());
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this, name = options.name + "-" + std::to_string(i)] {
      os::SetThreadName(name);
      io_.run();
    });
  }
}

ThreadPoolExecutor::~ThreadPoolExecutor() { Stop(); }

void ThreadPoolExecutor::Post(Task task) {
  {
    // Under the lock, so that no task slips in after the threads have let go of the io_context.
    absl::MutexLock lock(&mu_);
    if (work_) {
      boost::asio::post(io_, [t = std::move(task)]() mutable { std::move(t)(); });
      return;
    }
  }
  std::move(task)();
}

void ThreadPoolExecutor::Stop() {
  {
    absl::MutexLock lock(&mu_);
    if (!work_) return;
    // The threads return once everything queued has run.
    work_.reset();
  }
  for (auto& t : threads_) t.join();
}

}  // namespace quorv::delivery

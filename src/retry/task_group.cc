/*
 * Runs each function on its own thread, with a shared running count that WaitFor blocks on and a
 * done flag per thread that tells Release whether to join or detach.
 */
#include "retry/task_group.h"

#include <atomic>

#include "core/os/thread_name.h"

namespace quorv::retry {

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    // Counted before the thread starts, or a WaitFor just after Go could see 0 and return true too
    // early.
    absl::MutexLock l(&count_->mu);
    ++count_->running;
  }
  std::thread t([count = count_, done, name = std::move(name), fn = std::move(fn)] {
    os::SetThreadName(name);
    fn();
    // Set before the count drops, so once WaitFor has returned true Release finds the flags set
    // and joins.
    done->store(true, std::memory_order_release);
    absl::MutexLock l(&count->mu);
    --count->running;
  });
  absl::MutexLock l(&mu_);
  tasks_.push_back({std::move(t), std::move(done)});
}

bool TaskGroup::WaitFor(std::chrono::nanoseconds timeout) {
  absl::MutexLock l(&count_->mu);
  return count_->mu.AwaitWithTimeout(absl::Condition(
                                         +[](int* n) { return *n == 0; }, &count_->running),
                                     absl::FromChrono(timeout));
}

void TaskGroup::Release() {
  std::vector<Task> tasks;
  {
    absl::MutexLock l(&mu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) {
    if (!t.thread.joinable()) continue;
    // A thread cannot join itself, so one that runs Release is detached.
    if (t.done->load(std::memory_order_acquire) && t.thread.get_id() != std::this_thread::get_id()) {
      t.thread.join();
    } else {
      t.thread.detach();
    }
  }
}

}  // namespace quorv::retry

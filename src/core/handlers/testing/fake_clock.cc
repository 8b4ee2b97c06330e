/*
 * Records timers instead of running them, and hands out FakeTimer handles that share each Pending
 * with the clock. Entries are never removed, so an index is the order of the AfterFunc calls, and
 * at() throws for one not yet created.
 */
#include "core/handlers/testing/fake_clock.h"

namespace quorv::handlers::testing {
namespace {

class FakeTimer final : public Timer {
 public:
  explicit FakeTimer(std::shared_ptr<FakeClock::Pending> p) : p_(std::move(p)) {}
  void Stop() override { p_->stopped = true; }

 private:
  std::shared_ptr<FakeClock::Pending> p_;
};

}  // namespace

std::unique_ptr<Timer> FakeClock::AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) {
  auto p = std::make_shared<Pending>(Pending{delay, std::move(fn)});
  absl::MutexLock lock(&mu_);
  timers_.push_back(p);
  return std::make_unique<FakeTimer>(p);
}

size_t FakeClock::size() const {
  absl::MutexLock lock(&mu_);
  return timers_.size();
}

std::chrono::nanoseconds FakeClock::delay(size_t i) const {
  absl::MutexLock lock(&mu_);
  return timers_.at(i)->delay;
}

bool FakeClock::stopped(size_t i) const {
  absl::MutexLock lock(&mu_);
  return timers_.at(i)->stopped;
}

void FakeClock::Fire(size_t i) {
  std::shared_ptr<Pending> p;
  {
    absl::MutexLock lock(&mu_);
    p = timers_.at(i);
  }
  // The call runs after the lock is released, since fn may itself call AfterFunc and absl::Mutex
  // is not reentrant.
  p->fired = true;
  p->fn();
}

}  // namespace quorv::handlers::testing

/*
 * Lets a test drive discovery by hand. FakeSDConfig builds a FakeDiscoverer, whose Run places its
 * sink in the shared FakeHub and blocks until its context is cancelled; meanwhile the test sends
 * groups through the hub by id. The hub's mutex guards all its state, as discoverers and the test
 * may use it from different threads.
 */
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/prometheus/sd/discoverer.h"

namespace quorv::discovery::prometheus::testing {

// A discovery mechanism under the test's control: each discoverer it builds registers with the hub, which the
// test uses to send groups and to see the discoverers run and end.
struct FakeHub {
  std::mutex mu;
  std::condition_variable cv;
  // An entry exists only while that discoverer's Run is blocked; a second one with the same id
  // would replace it.
  std::map<std::string, sd::GroupsSink> running;  // by the entry's id
  // One entry per NewDiscoverer call, in order, including calls that then fail.
  std::vector<std::string> built;
  int ended = 0;

  // Calls the sink on a copy, after Sink has released the mutex, so a sink that blocks or comes
  // back to the hub does not hold it up. False means that no discoverer with this id is running.
  bool Send(const std::string& id, std::vector<TargetGroup> groups) {
    sd::GroupsSink sink = Sink(id);
    if (!sink) return false;
    sink(std::move(groups));
    return true;
  }
  bool Running(const std::string& id) {
    std::lock_guard l(mu);
    return running.contains(id);
  }
  size_t RunningCount() {
    std::lock_guard l(mu);
    return running.size();
  }
  // The sink of a running discoverer, or none.
  sd::GroupsSink Sink(const std::string& id) {
    std::lock_guard l(mu);
    auto it = running.find(id);
    return it == running.end() ? sd::GroupsSink() : it->second;
  }
};

class FakeDiscoverer final : public sd::Discoverer {
 public:
  FakeDiscoverer(std::shared_ptr<FakeHub> hub, std::string id) : hub_(std::move(hub)), id_(std::move(id)) {}
  void Run(const core::Context& ctx, const sd::GroupsSink& up) override {
    std::unique_lock l(hub_->mu);
    hub_->running[id_] = up;
    core::ContextRegistration reg(ctx, [this] {
      // Taking the mutex before notifying means cancellation cannot slip in between the waiter's
      // check and its sleep, where the wake-up would be lost.
      std::lock_guard g(hub_->mu);
      hub_->cv.notify_all();
    });
    // Releases the mutex while waiting, so the test can reach the hub.
    hub_->cv.wait(l, [&] { return ctx.Cancelled(); });
    // The mutex is held again, so leaving running and counting in ended appear as one step.
    hub_->running.erase(id_);
    ++hub_->ended;
  }

 private:
  std::shared_ptr<FakeHub> hub_;
  std::string id_;
};

// Only id is read from the configuration; a test sets fail and hub in code, and hub must be set
// before NewDiscoverer, which locks it. Equality compares hub by pointer.
struct FakeSDConfig {
  static constexpr std::string_view kName = "fake";
  std::string id;
  bool fail = false;
  std::shared_ptr<FakeHub> hub;

  bool operator==(const FakeSDConfig&) const = default;
  Result<void> Validate() { return {}; }
  void SetDirectory(std::string_view) {}
  Result<std::unique_ptr<sd::Discoverer>> NewDiscoverer(const sd::DiscovererOptions&) const {
    {
      std::lock_guard l(hub->mu);
      hub->built.push_back(id);
    }
    if (fail) return Fail(errors::New("cannot reach " + id));
    return std::unique_ptr<sd::Discoverer>(new FakeDiscoverer(hub, id));
  }
};

template <class V>
void Describe(V& v, FakeSDConfig& c) {
  v("id", c.id);
}

}  // namespace quorv::discovery::prometheus::testing

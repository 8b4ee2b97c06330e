#include "scrape/staleness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <thread>

#include "absl/synchronization/mutex.h"

namespace quorv::scrape {
namespace {

using namespace std::chrono_literals;

// Polls until pred holds; the bound only ends a test that would otherwise hang, it is not what a test measures.
template <class F>
bool WaitFor(F pred) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class FakeLoop final : public Loop {
 public:
  explicit FakeLoop(std::chrono::nanoseconds interval = 30ms) : interval_(interval) {}
  void CloneState(Loop&) override {}
  void EmitEndOfRunStalenessMarkers(const Context&, std::chrono::system_clock::time_point t,
                                    std::function<void()> done) override {
    stale_time = t;
    emitted = std::chrono::steady_clock::now();
    if (hold_flush) {
      absl::MutexLock lock(&mu);
      held = std::move(done);
    } else {
      done();
    }
    ++emits;
  }
  // Ends the flush that hold_flush kept back.
  void EndFlush() {
    std::function<void()> d;
    {
      absl::MutexLock lock(&mu);
      d = std::move(held);
    }
    d();
  }
  std::chrono::nanoseconds Interval() const override { return interval_; }
  void Run() override {}
  bool StalenessMarkerEnabled() const override { return true; }
  void Stop() override {}
  void RequestStop() override {}

  bool hold_flush = false;  // keep the flush of the markers running until EndFlush
  std::atomic<int> emits{0};
  std::chrono::system_clock::time_point stale_time;
  absl::Mutex mu;
  std::function<void()> held ABSL_GUARDED_BY(mu);
  std::chrono::steady_clock::time_point emitted;

 private:
  const std::chrono::nanoseconds interval_;
};

TEST(StalenessProcessorTest, MarkersTwoIntervalsLaterUnlessTheTargetReturns) {
  boost::asio::thread_pool pool(1);
  StalenessProcessor sp(log::Nop(), pool.get_executor());
  Target t(labels::Labels::FromStrings("instance", "a"), {}, {}, {});
  Target other(labels::Labels::FromStrings("instance", "b"), {}, {}, {});

  auto loop = std::make_shared<FakeLoop>();
  const auto stale = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(sp.ScheduleMarkersForLoop(t, loop, stale));
  EXPECT_EQ(sp.ScheduleMarkersForLoop(t, loop, stale).Message(),
            "cannot schedule duplicate staleness markers for target " + t.String());
  ASSERT_TRUE(WaitFor([&] { return loop->emits > 0; }));
  EXPECT_EQ(loop->emits, 1);
  EXPECT_EQ(loop->stale_time, stale);
  EXPECT_GE(loop->emitted - start, 60ms);
  EXPECT_TRUE(WaitFor([&] { return sp.Pending() == 0; }));

  // Loops whose markers are far off: the cancel and the close below always come first, however slow the machine.
  auto back = std::make_shared<FakeLoop>(1h);
  ASSERT_FALSE(sp.ScheduleMarkersForLoop(other, back, stale));
  std::atomic<bool> called{false};
  sp.CancelProcessingForTarget(other, [&] { called = true; });
  EXPECT_TRUE(WaitFor([&] { return sp.Pending() == 0 && called; }));  // the task has ended
  EXPECT_EQ(back->emits, 0);

  auto pending = std::make_shared<FakeLoop>(1h);
  ASSERT_FALSE(sp.ScheduleMarkersForLoop(t, pending, stale));
  sp.Close();
  EXPECT_EQ(pending->emits, 0);
  EXPECT_EQ(sp.Pending(), 0u);
  pool.join();
}

// Close returns only once the markers already emitted have been flushed; the target itself is free to be
// scheduled again as soon as they are emitted.
TEST(StalenessProcessorTest, CloseWaitsForTheFlushOfEmittedMarkers) {
  boost::asio::thread_pool pool(1);
  StalenessProcessor sp(log::Nop(), pool.get_executor());
  Target t(labels::Labels::FromStrings("instance", "a"), {}, {}, {});
  auto loop = std::make_shared<FakeLoop>(1ms);
  loop->hold_flush = true;
  ASSERT_FALSE(sp.ScheduleMarkersForLoop(t, loop, std::chrono::system_clock::now()));
  ASSERT_TRUE(WaitFor([&] { return loop->emits > 0; }));
  EXPECT_TRUE(WaitFor([&] { return sp.Pending() == 0; }));
  auto again = std::make_shared<FakeLoop>(1h);
  EXPECT_FALSE(sp.ScheduleMarkersForLoop(t, again, std::chrono::system_clock::now()));

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    sp.Close();
    closed = true;
  });
  std::this_thread::sleep_for(20ms);  // a Close that did not wait would have returned by now, on most machines
  EXPECT_FALSE(closed);
  loop->EndFlush();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(again->emits, 0);
  pool.join();
}

}  // namespace
}  // namespace quorv::scrape

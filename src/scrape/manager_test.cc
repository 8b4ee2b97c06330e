/*
 * Tests a Manager's option checks, its pools per job, the jitter seed and shutdown. Run blocks, so
 * it gets a thread of its own, while the test thread sends target sets over a channel and applies
 * configurations. A sent set takes effect some time later and is polled for with Eventually; the
 * effects of ApplyConfig are checked as soon as it returns. Stop comes before the join, since it
 * is what makes Run return.
 */
#include "scrape/manager.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/testutil/eventually.h"
#include "scrape/testing/exposition_server.h"
#include "scrape/testing/recording_appender.h"

namespace quorv::scrape {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

// The whole message is compared, so New must collect all three complaints, one per line and in
// this order, rather than stop at the first.
TEST(ManagerTest, ValidateNamesEveryMissingMember) {
  auto m = Manager::New(ManagerOptions());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(
      m.error().Message(),
      "default instrument opts are required\nextended instrument opts are required\nappender factory is required");
}

// The factory and the runner thread capture this, so a fixture must stay at the address where it
// was built.
struct Fixture {
  Fixture() {
    auto opts = ManagerOptions()
                    .WithInstrumentation(instrument::NewOptions().SetLogger(log::Nop()), instrument::NewOptions())
                    .WithAppenderFactory([this](const Target&, const ScrapeConfig&) {
                      ++appenders;
                      return std::make_shared<testing::RecordingAppender>();
                    })
                    .WithReloadInterval(10ms)
                    .WithRuntime({.worker_threads = 1});
    mgr = std::move(*Manager::New(opts));
    // Every member is initialised before the constructor's body runs, so the thread finds ch ready
    // although it is declared after mgr.
    runner = std::thread([this] { EXPECT_FALSE(mgr->Run(ch)); });
  }
  ~Fixture() {
    mgr->Stop();
    runner.join();
  }
  static ScrapeConfig Job(std::string name) {
    ScrapeConfig c;
    c.job_name = std::move(name);
    c.scrape_interval = 1h;  // no scrape happens during the test
    return c;
  }
  void Send(const std::string& job, const std::string& addr) {
    ch.Send(TargetSets{{job, {{.targets = {labels::Labels::FromStrings("__address__", addr)}, .source = "s"}}}});
  }
  std::unique_ptr<Manager> mgr;
  TargetSetsChannel ch{8};
  std::thread runner;
  std::atomic<int> appenders{0};
};

TEST(ManagerTest, PoolsFollowConfigurationAndTargetSets) {
  Fixture f;
  EXPECT_TRUE(f.mgr->TargetsActive().empty());
  f.Send("a", "h:1");
  // Absence cannot be polled for, so the test waits a fixed time, five reload intervals of 10ms.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(f.mgr->TargetsActive().empty());  // no configuration for the job yet

  ASSERT_FALSE(f.mgr->ApplyConfig({.scrape_configs = {Fixture::Job("a")}}));
  EXPECT_EQ(f.mgr->ScrapeConfigs().size(), 1u);
  f.Send("a", "h:1");
  ASSERT_TRUE(Eventually([&] { return f.mgr->TargetsActive()["a"].size() == 1; }));
  auto target = f.mgr->TargetsActive()["a"][0];
  EXPECT_EQ(target->URL(), "http://h:1/metrics");

  // The same configuration again touches nothing; a new target set replaces the targets.
  ASSERT_FALSE(f.mgr->ApplyConfig({.scrape_configs = {Fixture::Job("a")}}));
  f.Send("a", "h:2");
  // The size alone would not do: the list already holds one target, h:1, before the new set
  // arrives.
  ASSERT_TRUE(Eventually([&] {
    auto ts = f.mgr->TargetsActive()["a"];
    return ts.size() == 1 && ts[0]->URL() == "http://h:2/metrics";
  }));

  // A job left out of the configuration loses its pool; the other job's changed interval reloads it.
  auto b = Fixture::Job("b");
  ASSERT_FALSE(f.mgr->ApplyConfig({.scrape_configs = {b}}));
  EXPECT_FALSE(f.mgr->TargetsActive().contains("a"));
  f.ch.Send(TargetSets{{"b", {{.targets = {labels::Labels::FromStrings("__address__", "x:1")}}}}});
  ASSERT_TRUE(Eventually([&] { return f.mgr->TargetsActive()["b"].size() == 1; }));
  b.scrape_interval = 2h;
  ASSERT_FALSE(f.mgr->ApplyConfig({.scrape_configs = {b}}));
  EXPECT_EQ(f.mgr->ScrapeConfigs().at("b")->scrape_interval, 2h);
}

// The hashed text is the host name followed directly by the external labels in braces: a host h1
// gives h1{} without labels and h1{a="b"} with one, so the expected seed follows the
// configuration.
TEST(ManagerTest, JitterSeedIsTheHashOfTheHostName) {
  Fixture f;
  ASSERT_FALSE(f.mgr->ApplyConfig({}));
  auto fqdn = GetFqdn();
  ASSERT_TRUE(fqdn.has_value());
  const std::string input = *fqdn + "{}";
  EXPECT_EQ(f.mgr->JitterSeed(), XXH64(input.data(), input.size(), 0));
  ASSERT_FALSE(f.mgr->ApplyConfig({.external_labels = labels::Labels::FromStrings("a", "b")}));
  const std::string with_labels = *fqdn + "{a=\"b\"}";
  EXPECT_EQ(f.mgr->JitterSeed(), XXH64(with_labels.data(), with_labels.size(), 0));
}

// An appender whose flushes wait, as they do while the receiver never answers, until its sends are cancelled.
class HangingAppender final : public OptimizedAppender {
 public:
  Error Add(ExposureFormat, const Metadata&, const labels::Labels&, int64_t, double) override { return {}; }
  Error AddHistogram(ExposureFormat, const Metadata&, const labels::Labels&, int64_t, histogram::Histogram*,
                     histogram::FloatHistogram*) override {
    return {};
  }
  Error FlushAndWait() override { return errors::Plain("the loop awaits its flush"); }
  void FlushAsync(FlushDone done) override {
    std::unique_lock lock(mu_);
    if (!cancelled_) {
      waiting_.push_back(std::move(done));
      return;
    }
    // The callback runs without the lock, as it may call back into this appender and mu_ is not
    // recursive.
    lock.unlock();
    std::move(done)(errors::Plain("context canceled"));
  }
  void CancelSends() override {
    std::vector<FlushDone> ended;
    {
      // Setting the flag and taking the callbacks under one lock leaves no gap: a flush comes
      // either before, and is ended below, or after, and is ended by FlushAsync itself. Each
      // callback runs once.
      std::lock_guard lock(mu_);
      cancelled_ = true;
      ended.swap(waiting_);
    }
    for (auto& d : ended) std::move(d)(errors::Plain("context canceled"));
  }
  bool Waiting() const {
    std::lock_guard lock(mu_);
    return !waiting_.empty();
  }
  bool Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<FlushDone> waiting_;
  bool cancelled_ = false;
};

// Two jobs of three targets make six loops on two worker threads. All six can wait at the same
// time only if a pending flush holds no thread.
TEST(ManagerTest, StopEndsEveryLoopWhoseSendsNeverFinish) {
  testing::ExpositionServer target(
      [](const testing::ServedRequest&) { return testing::ServedResponse{.body = "m 1\n"}; });
  std::mutex mu;
  std::vector<std::shared_ptr<HangingAppender>> made;
  auto opts = ManagerOptions()
                  .WithInstrumentation(instrument::NewOptions().SetLogger(log::Nop()), instrument::NewOptions())
                  .WithAppenderFactory([&](const Target&, const ScrapeConfig&) {
                    auto a = std::make_shared<HangingAppender>();
                    std::lock_guard lock(mu);
                    // The test keeps its own reference, so Cancelled can still be asked once the
                    // loops are gone.
                    made.push_back(a);
                    return a;
                  })
                  .WithReloadInterval(10ms)
                  .WithRuntime({.worker_threads = 2})
                  .WithStopDrainTimeout(50ms);
  auto mgr = std::move(*Manager::New(opts));
  TargetSetsChannel ch{8};
  std::thread runner([&] { EXPECT_FALSE(mgr->Run(ch)); });
  PrometheusConfig cfg;
  TargetSets sets;
  for (const std::string job : {"a", "b"}) {
    ScrapeConfig c;
    c.job_name = job;
    c.scrape_interval = 100ms;
    c.scrape_timeout = 100ms;
    cfg.scrape_configs.push_back(c);
    TargetGroup g{.source = "s"};
    // All targets share one address; the copy label tells the three of a job apart.
    for (const std::string copy : {"0", "1", "2"}) {
      g.targets.push_back(labels::Labels::FromStrings("__address__", target.address(), "copy", copy));
    }
    sets[job].push_back(g);
  }
  ASSERT_FALSE(mgr->ApplyConfig(cfg));
  ch.Send(sets);
  // Every loop has scraped once and is waiting for its flush.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    // all_of holds for an empty list, so the count is checked as well.
    return made.size() == 6 && std::all_of(made.begin(), made.end(), [](const auto& a) { return a->Waiting(); });
  }));

  mgr->Stop();  // past the drain time the sends are cancelled, and the loops end
  runner.join();
  std::lock_guard lock(mu);
  for (const auto& a : made) EXPECT_TRUE(a->Cancelled());
}

}  // namespace
}  // namespace quorv::scrape

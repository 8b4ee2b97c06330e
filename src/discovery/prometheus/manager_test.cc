#include "discovery/prometheus/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/testutil/eventually.h"
#include "discovery/prometheus/testing/parse_util.h"
#include "discovery/prometheus/testing/temp_dir.h"

namespace quorv::discovery::prometheus {
namespace {

using std::chrono::milliseconds;
using testing::TempDir;
using testutil::Eventually;

// Records every call of the consumer; can hold the consumer back to play a slow scrape manager.
class Recorder {
 public:
  TargetsConsumer Consumer() {
    return [this](std::vector<JobTargets> updates) {
      std::unique_lock l(mu_);
      calls_.push_back(std::move(updates));
      cv_.wait(l, [&] { return !hold_; });
    };
  }
  void Hold(bool on) {
    {
      std::lock_guard l(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  size_t Calls() const {
    std::lock_guard l(mu_);
    return calls_.size();
  }
  std::vector<JobTargets> Call(size_t i) const {
    std::lock_guard l(mu_);
    return calls_.at(i);
  }
  // The targets of job in the latest call that carried it.
  std::vector<std::string> LatestAddresses(const std::string& job) const {
    std::lock_guard l(mu_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      for (const auto& u : *it) {
        if (u.job != job) continue;
        std::vector<std::string> out;
        for (const auto& g : u.groups) {
          for (const auto& t : g.targets) out.emplace_back(t.Get("__address__"));
        }
        std::sort(out.begin(), out.end());
        return out;
      }
    }
    return {"<never sent>"};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<std::vector<JobTargets>> calls_;
};

class ManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> Start(std::string_view list_yaml, std::map<std::string, std::string> default_labels = {}) {
    auto configs = testing::ParseAndComplete(list_yaml, dir_.path().string());
    EXPECT_TRUE(configs) << configs.error().Message();
    ManagerOptions o;
    o.scrape_configs = std::move(*configs);
    o.consumer = rec_.Consumer();
    o.default_labels = std::move(default_labels);
    o.update_interval = milliseconds(5);
    auto m = Manager::New(std::move(o));
    EXPECT_TRUE(m) << m.error().Message();
    EXPECT_TRUE((*m)->Start());
    return std::move(*m);
  }

  TempDir dir_;
  Recorder rec_;
};

TEST_F(ManagerTest, FirstUpdateCarriesEveryJobWithDefaultLabels) {
  dir_.Write("sd/a.json", R"([{"targets": ["f:1"], "labels": {"cluster": "own"}}])");
  auto m = Start(R"(
- job_name: static
  static_configs: [{targets: [s:1, s:2], labels: {env: prod}}, {targets: [s:3]}]
  file_sd_configs: [{files: [sd/*.json]}]
- job_name: nothing
)",
                 {{"cluster", "dev"}, {"empty", ""}});
  ASSERT_TRUE(Eventually([&] { return rec_.Calls() >= 1; }));
  auto first = rec_.Call(0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].job, "nothing");
  EXPECT_TRUE(first[0].groups.empty());
  EXPECT_EQ(first[1].job, "static");
  ASSERT_EQ(first[1].groups.size(), 3u);
  for (const auto& g : first[1].groups) {
    EXPECT_FALSE(g.labels.Has("empty"));  // an empty default value is never added
    if (g.source == "0") {
      EXPECT_EQ(g.labels, labels::Labels::FromStrings("cluster", "dev", "env", "prod"));
    } else if (g.source == "1") {
      EXPECT_EQ(g.labels, labels::Labels::FromStrings("cluster", "dev"));
    } else {
      EXPECT_EQ(g.labels.Get("cluster"), "own");  // the group's own label keeps its value
      EXPECT_EQ(g.labels.Get("__meta_filepath"), dir_.File("sd/a.json"));
    }
  }
  EXPECT_EQ(rec_.LatestAddresses("static"), (std::vector<std::string>{"f:1", "s:1", "s:2", "s:3"}));
  EXPECT_EQ(m->Targets().at("static").size(), 3u);
}

TEST_F(ManagerTest, FileChangesReachTheConsumerAndOnlyChangedJobsAreSent) {
  dir_.Write("a/t.yml", "- targets: [a:1]\n");
  dir_.Write("b/t.yml", "- targets: [b:1]\n");
  auto m = Start(R"(
- job_name: a
  file_sd_configs: [{files: [a/*.yml], refresh_interval: 1h}]
- job_name: b
  file_sd_configs: [{files: [b/*.yml], refresh_interval: 1h}]
)");
  // Both jobs' first targets may come in one update or in two: wait for both before changing one of them.
  ASSERT_TRUE(Eventually([&] {
    return rec_.LatestAddresses("a") == std::vector<std::string>{"a:1"} &&
           rec_.LatestAddresses("b") == std::vector<std::string>{"b:1"};
  }));
  // Only the watch can see this within the test: the refresh interval is an hour.
  dir_.WriteAtomic("a/t.yml", "- targets: [a:1, a:2]\n");
  ASSERT_TRUE(Eventually([&] { return rec_.LatestAddresses("a") == std::vector<std::string>{"a:1", "a:2"}; }));
  const auto last = rec_.Call(rec_.Calls() - 1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].job, "a");

  std::filesystem::remove(dir_.path() / "a/t.yml");
  ASSERT_TRUE(Eventually([&] { return rec_.LatestAddresses("a").empty(); }));
  EXPECT_EQ(rec_.LatestAddresses("b"), std::vector<std::string>{"b:1"});
}

TEST_F(ManagerTest, PeriodicRefreshFindsFilesInADirectoryMadeLater) {
  auto m = Start("- job_name: a\n  file_sd_configs: [{files: [later/*.json], refresh_interval: 20ms}]\n");
  ASSERT_TRUE(Eventually([&] { return rec_.Calls() >= 1; }));
  EXPECT_TRUE(rec_.LatestAddresses("a").empty());
  dir_.WriteAtomic("later/t.json", R"([{"targets": ["x:1"]}])");
  ASSERT_TRUE(Eventually([&] { return rec_.LatestAddresses("a") == std::vector<std::string>{"x:1"}; }));
}

TEST_F(ManagerTest, SlowConsumerGetsTheLatestStateOnce) {
  dir_.Write("t.yml", "- targets: [v0:1]\n");
  auto m = Start("- job_name: a\n  file_sd_configs: [{files: [t.yml], refresh_interval: 1h}]\n");
  ASSERT_TRUE(Eventually([&] { return rec_.Calls() >= 1; }));
  rec_.Hold(true);
  dir_.WriteAtomic("t.yml", "- targets: [v1:1]\n");
  ASSERT_TRUE(Eventually([&] { return rec_.Calls() >= 2; }));  // the consumer is now stuck in this call
  for (int i = 2; i <= 6; ++i) {
    dir_.WriteAtomic("t.yml", "- targets: [v" + std::to_string(i) + ":1]\n");
    ASSERT_TRUE(Eventually(
        [&] { return m->Targets().at("a").at(0).targets.at(0).Get("__address__") == "v" + std::to_string(i) + ":1"; }));
  }
  EXPECT_EQ(rec_.Calls(), 2u);
  rec_.Hold(false);
  ASSERT_TRUE(Eventually([&] { return rec_.Calls() >= 3; }));
  EXPECT_EQ(rec_.LatestAddresses("a"), std::vector<std::string>{"v6:1"});  // the states between are skipped
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(rec_.Calls(), 3u);
}

TEST_F(ManagerTest, OptionsAreChecked) {
  ManagerOptions o;
  EXPECT_EQ(Manager::New(o).error().Message(), "consumer must not be nil");
  o.consumer = rec_.Consumer();
  o.default_labels = {{"0abc", "x"}};
  EXPECT_EQ(Manager::New(o).error().Message(), "\"0abc\" is not a valid label name");
  o.default_labels = {{"ok", "\xc3"}};
  EXPECT_EQ(Manager::New(o).error().Message(), "\"\\xc3\" is not a valid label value");
  o.default_labels = {};
  auto m = Manager::New(o);
  ASSERT_TRUE(m);
  (*m)->Stop();
  EXPECT_FALSE((*m)->Start());  // stopped for good
}

}  // namespace
}  // namespace quorv::discovery::prometheus

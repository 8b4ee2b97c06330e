/*
 * Drives a discovery manager from YAML jobs to its consumer and checks what arrives there. The
 * fixture starts a manager whose consumer is a recorder, and the tests then change target files or
 * send groups through a fake discoverer and poll the recorder until the expected addresses show
 * up. Updates come from the manager while the test body runs, so the recorder guards its state
 * with a mutex and most assertions on deliveries wait first. The recorder and the temp directory
 * belong to the fixture, while the manager is a local of the test body and is destroyed before
 * them.
 */
#include "discovery/prometheus/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/testutil/eventually.h"
#include "core/config/writer.h"
#include "core/instrument/scope/scope.h"
#include "core/instrument/testing/capturing_reporter.h"
#include "discovery/prometheus/testing/fake_mechanism.h"
#include "discovery/prometheus/testing/parse_util.h"
#include "discovery/prometheus/testing/temp_dir.h"

namespace quorv::discovery::prometheus {
namespace {

using std::chrono::milliseconds;
using testing::FakeHub;
using testing::FakeSDConfig;
using testing::TempDir;
using testutil::Eventually;

// Records every call of the consumer; can hold the consumer back to play a slow scrape manager.
class Recorder {
 public:
  // The returned function captures this, so the recorder must outlive any manager that holds it.
  TargetsConsumer Consumer() {
    return [this](std::vector<JobTargets> updates) {
      std::unique_lock l(mu_);
      // The update is stored before the wait below, so Calls() already counts a call that is still
      // held. Tests use this to learn that the consumer is stuck.
      calls_.push_back(std::move(updates));
      // Waiting releases mu_, so the reading methods keep working while a call is held. When hold_
      // is false the predicate holds at once and the call returns without blocking.
      cv_.wait(l, [&] { return !hold_; });
    };
  }
  void Hold(bool on) {
    {
      std::lock_guard l(mu_);
      hold_ = on;
    }
    // Needed to release a held call: the waiting predicate is checked again only on a wake-up.
    // After Hold(true) the wake-up is harmless, as the predicate is still false and the wait goes
    // on.
    cv_.notify_all();
  }
  size_t Calls() const {
    std::lock_guard l(mu_);
    return calls_.size();
  }
  // Returns a copy, which stays valid after the lock is dropped even if calls_ grows and moves its
  // elements. An index past the end throws.
  std::vector<JobTargets> Call(size_t i) const {
    std::lock_guard l(mu_);
    return calls_.at(i);
  }
  // The targets of job in the latest call that carried it.
  std::vector<std::string> LatestAddresses(const std::string& job) const {
    std::lock_guard l(mu_);
    // Newest first, because an update may carry just the jobs that changed; the last call need not
    // mention this job at all.
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      for (const auto& u : *it) {
        if (u.job != job) continue;
        std::vector<std::string> out;
        for (const auto& g : u.groups) {
          for (const auto& t : g.targets) out.emplace_back(t.Get("__address__"));
        }
        // Sorting makes the comparison independent of the order of groups and of targets within
        // them.
        std::sort(out.begin(), out.end());
        return out;
      }
    }
    // Keeps a job that was never sent apart from one sent without targets, which gives an empty
    // vector. A test for empty() therefore cannot pass before the job has arrived.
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
    // Short enough that the 30 ms sleeps in later tests span about six intervals, in which a
    // surplus update would show up.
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
  // Both jobs must be in the very first update, ordered by name: "nothing" comes before "static"
  // although the YAML lists it second.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].job, "nothing");
  EXPECT_TRUE(first[0].groups.empty());
  EXPECT_EQ(first[1].job, "static");
  // Two static groups and one from the file. The static ones have their index in static_configs as
  // source, "0" and "1"; the file's group has another source and falls to the last branch below.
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
  // Job b did not change, so the update that brought a:2 must not repeat it.
  const auto last = rec_.Call(rec_.Calls() - 1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].job, "a");

  std::filesystem::remove(dir_.path() / "a/t.yml");
  // Removing the file has to reach the consumer as job a with no targets. An update that merely
  // left the job out would keep the old addresses as its latest.
  ASSERT_TRUE(Eventually([&] { return rec_.LatestAddresses("a").empty(); }));
  EXPECT_EQ(rec_.LatestAddresses("b"), std::vector<std::string>{"b:1"});
}

TEST_F(ManagerTest, PeriodicRefreshFindsFilesInADirectoryMadeLater) {
  // The directory does not exist yet when the manager starts, so the 20 ms refresh is what has to
  // pick it up later.
  auto m = Start("- job_name: a\n  file_sd_configs: [{files: [later/*.json], refresh_interval: 20ms}]\n");
  ASSERT_TRUE(Eventually([&] { return rec_.Calls() >= 1; }));
  // Empty rather than "<never sent>": the job is reported even though its pattern matches nothing
  // so far.
  EXPECT_TRUE(rec_.LatestAddresses("a").empty());
  dir_.WriteAtomic("later/t.json", R"([{"targets": ["x:1"]}])");
  ASSERT_TRUE(Eventually([&] { return rec_.LatestAddresses("a") == std::vector<std::string>{"x:1"}; }));
}

TEST_F(ManagerTest, SlowConsumerGetsTheLatestStateOnce) {
  dir_.Write("t.yml", "- targets: [v0:1]\n");
  auto m = Start("- job_name: a\n  file_sd_configs: [{files: [t.yml], refresh_interval: 1h}]\n");
  ASSERT_TRUE(Eventually([&] { return rec_.Calls() >= 1; }));
  // The recorder stores a call and checks hold_ under one lock, so the call counted above has
  // already passed its wait. This hold can catch the next call but not that one.
  rec_.Hold(true);
  dir_.WriteAtomic("t.yml", "- targets: [v1:1]\n");
  ASSERT_TRUE(Eventually([&] { return rec_.Calls() >= 2; }));  // the consumer is now stuck in this call
  // Waits for each version in Targets() before writing the next one. This shows that the manager's
  // own state moves on from v2 to v6 while its consumer is blocked, and that v6 is in place before
  // the release.
  for (int i = 2; i <= 6; ++i) {
    dir_.WriteAtomic("t.yml", "- targets: [v" + std::to_string(i) + ":1]\n");
    ASSERT_TRUE(Eventually(
        [&] { return m->Targets().at("a").at(0).targets.at(0).Get("__address__") == "v" + std::to_string(i) + ":1"; }));
  }
  EXPECT_EQ(rec_.Calls(), 2u);
  rec_.Hold(false);
  ASSERT_TRUE(Eventually([&] { return rec_.Calls() >= 3; }));
  EXPECT_EQ(rec_.LatestAddresses("a"), std::vector<std::string>{"v6:1"});  // the states between are skipped
  // Leaves time for an unwanted fourth call, since a count checked at once could miss one that is
  // still on its way.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(rec_.Calls(), 3u);
}

// Builds a group without group labels, whose targets carry just an address. With no addresses it
// is the form that makes the manager drop the source.
TargetGroup Group(std::string source, std::vector<std::string> addresses) {
  TargetGroup g;
  g.source = std::move(source);
  for (const auto& a : addresses) g.targets.push_back(labels::Labels::FromStrings("__address__", a));
  return g;
}

class ManagerDiscoveryTest : public ManagerTest {
 protected:
  // Makes a new object on every call, so two entries with the same id are equal by content and not
  // by pointer. That is what the sharing tests depend on. With fail set, building the discoverer
  // fails.
  std::shared_ptr<const sd::SDConfig> Entry(std::string id, bool fail = false) {
    return std::make_shared<sd::SDConfigOf<FakeSDConfig>>(FakeSDConfig{.id = std::move(id), .fail = fail, .hub = hub_});
  }
  // Jobs by name with their entries (and static targets, "" for none).
  std::unique_ptr<Manager> StartJobs(
      std::vector<std::tuple<std::string, std::string, std::vector<std::shared_ptr<const sd::SDConfig>>>> jobs) {
    std::string yaml;
    for (const auto& [name, target, entries] : jobs) {
      yaml += "- job_name: " + name + "\n";
      if (!target.empty()) yaml += "  static_configs: [{targets: ['" + target + "']}]\n";
    }
    auto configs = testing::ParseAndComplete(yaml);
    EXPECT_TRUE(configs) << configs.error().Message();
    // The fake entries are put straight into the parsed configs instead of being written in the
    // YAML. Matching by index works because the parsed configs keep the order of the list.
    for (size_t i = 0; i < jobs.size(); ++i) configs->at(i).sd_configs = std::get<2>(jobs[i]);
    ManagerOptions o;
    o.scrape_configs = std::move(*configs);
    o.consumer = rec_.Consumer();
    o.update_interval = milliseconds(5);
    o.scope = scope_;
    auto m = Manager::New(std::move(o));
    EXPECT_TRUE(m) << m.error().Message();
    EXPECT_TRUE((*m)->Start());
    return std::move(*m);
  }
  // Takes the tags by value because it adds the name tag under which the manager's metrics are
  // found. Name and tags together pick the gauge, so a per-job value needs its config tag as well.
  double Gauge(std::string_view name, instrument::scope::Tags tags) const {
    tags["name"] = "scrape";
    return scope_.Tagged(tags).Gauge(name).Value();
  }
  int64_t Counter(std::string_view name) const { return scope_.Tagged({{"name", "scrape"}}).Counter(name).Value(); }

  std::shared_ptr<FakeHub> hub_ = std::make_shared<FakeHub>();
  std::pair<instrument::scope::Scope, instrument::scope::Closer> root_ =
      instrument::scope::NewRootScope({}, instrument::scope::Duration::zero());
  // Must stay declared after root_, since members are initialized in the order of declaration and
  // this one copies from it.
  instrument::scope::Scope scope_ = root_.first;
};

TEST_F(ManagerDiscoveryTest, EqualEntriesShareOneDiscovererWhoseGroupsReachEveryJob) {
  auto m = StartJobs({{"a", "", {Entry("shared"), Entry("own")}}, {"b", "s:1", {Entry("shared"), Entry("shared")}}});
  ASSERT_TRUE(Eventually([&] { return hub_->Running("shared") && hub_->Running("own"); }));
  // "shared" is written three times over two jobs, yet it is built once. The order is that of
  // first appearance, going through the jobs as listed.
  EXPECT_EQ(hub_->built, (std::vector<std::string>{"shared", "own"}));

  ASSERT_TRUE(hub_->Send("shared", {Group("x", {"x:1"}), Group("y", {"y:1"})}));
  ASSERT_TRUE(hub_->Send("own", {Group("x", {"own:1"})}));
  // Job b names "shared" twice, but x:1 and y:1 must appear there once.
  ASSERT_TRUE(Eventually([&] {
    return rec_.LatestAddresses("a") == std::vector<std::string>{"own:1", "x:1", "y:1"} &&
           rec_.LatestAddresses("b") == std::vector<std::string>{"s:1", "x:1", "y:1"};
  }));
  // Each source keeps its latest group; a group without targets removes its source; sources not named stay.
  ASSERT_TRUE(hub_->Send("shared", {Group("x", {"x:2"})}));
  ASSERT_TRUE(Eventually([&] { return rec_.LatestAddresses("b") == std::vector<std::string>{"s:1", "x:2", "y:1"}; }));
  ASSERT_TRUE(hub_->Send("shared", {Group("y", {})}));
  ASSERT_TRUE(Eventually([&] {
    return rec_.LatestAddresses("a") == std::vector<std::string>{"own:1", "x:2"} &&
           rec_.LatestAddresses("b") == std::vector<std::string>{"s:1", "x:2"};
  }));
  // Groups of the same source from different providers do not collide.
  EXPECT_EQ(m->Targets().at("a").size(), 2u);
  EXPECT_EQ(Gauge("prometheus_sd_discovered_targets", {{"config", "a"}}), 2);
  EXPECT_EQ(Gauge("prometheus_sd_discovered_targets", {{"config", "b"}}), 2);
  // One for each of the four sends above: shared, own, shared, shared. A group that reaches two
  // jobs still counts once, and the static targets of b do not count.
  EXPECT_EQ(Counter("prometheus_sd_received_updates_total"), 4);
  // A lower bound, because how many sends end up in one update depends on timing.
  EXPECT_GE(Counter("prometheus_sd_updates_total"), 1);
  EXPECT_EQ(Gauge("prometheus_sd_failed_configs", {}), 0);

  m->Stop();
  // Read right after Stop() without polling, so Stop() may return only when both discoverers have
  // ended.
  EXPECT_EQ(hub_->ended, 2);
  EXPECT_FALSE(hub_->Running("shared"));
}

TEST_F(ManagerDiscoveryTest, AnEntryThatCannotBeBuiltIsCountedAndItsJobsRunWithoutIt) {
  auto m = StartJobs(
      {{"broken", "", {Entry("bad", true)}}, {"mixed", "s:1", {Entry("bad", true), Entry("good")}}, {"idle", "", {}}});
  ASSERT_TRUE(Eventually([&] { return hub_->Running("good"); }));
  EXPECT_EQ(hub_->built, (std::vector<std::string>{"bad", "good"}));  // the second "bad" shares the failed one
  // One, not two: the jobs "broken" and "mixed" share the same failed entry.
  EXPECT_EQ(Gauge("prometheus_sd_failed_configs", {}), 1);
  ASSERT_TRUE(Eventually([&] { return rec_.Calls() >= 1; }));
  // Jobs with nothing to run are sent as empty target sets at once.
  EXPECT_TRUE(rec_.LatestAddresses("broken").empty());
  EXPECT_TRUE(rec_.LatestAddresses("idle").empty());
  // The static target is delivered although "good" has sent nothing yet, so a silent discoverer
  // does not hold back the rest of its job.
  EXPECT_EQ(rec_.LatestAddresses("mixed"), std::vector<std::string>{"s:1"});
  ASSERT_TRUE(hub_->Send("good", {Group("g", {"g:1"})}));
  ASSERT_TRUE(Eventually([&] { return rec_.LatestAddresses("mixed") == std::vector<std::string>{"g:1", "s:1"}; }));
}

TEST_F(ManagerDiscoveryTest, UpdatesCoalesceWhileTheConsumerIsBusy) {
  auto m = StartJobs({{"a", "", {Entry("e")}}});
  ASSERT_TRUE(Eventually([&] { return hub_->Running("e") && rec_.Calls() >= 1; }));
  rec_.Hold(true);
  ASSERT_TRUE(hub_->Send("e", {Group("s", {"v0:1"})}));
  ASSERT_TRUE(Eventually([&] { return rec_.Calls() >= 2; }));  // stuck in this call
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(hub_->Send("e", {Group("s", {"v" + std::to_string(i) + ":1"})}));
  EXPECT_EQ(rec_.Calls(), 2u);
  rec_.Hold(false);
  ASSERT_TRUE(Eventually([&] { return rec_.LatestAddresses("a") == std::vector<std::string>{"v20:1"}; }));
  std::this_thread::sleep_for(milliseconds(30));
  // The three calls are the empty start, v0 and v20; v1 to v19 are never delivered.
  EXPECT_EQ(rec_.Calls(), 3u);
  // The send of v0 and the twenty sends during the hold: skipped states still count as received.
  EXPECT_EQ(Counter("prometheus_sd_received_updates_total"), 21);
  EXPECT_GE(Counter("prometheus_sd_updates_delayed_total"), 19);
}

TEST_F(ManagerTest, EveryMechanismsMetricsExistFromTheStart) {
  // A job with static targets only: the metrics of mechanisms no job uses are made all the same.
  auto reporter = std::make_shared<instrument::testing::CapturingReporter>();
  auto [scope, closer] = instrument::scope::NewRootScope({.reporter = reporter}, instrument::scope::Duration::zero());
  auto configs = testing::ParseAndComplete("- job_name: a\n  static_configs: [{targets: ['s:1']}]\n");
  ASSERT_TRUE(configs) << configs.error().Message();
  ManagerOptions o;
  o.scrape_configs = std::move(*configs);
  o.consumer = rec_.Consumer();
  o.scope = scope;
  auto m = Manager::New(std::move(o));
  ASSERT_TRUE(m) << m.error().Message();
  using Key = instrument::testing::CapturingReporter::Key;
  // Taken after New() and without a Start(), so the metrics must be made during construction.
  const auto allocated = reporter->Allocated();
  for (const Key& want : std::vector<Key>{
           {"prometheus_sd_http_failures_total", {}},
           {"prometheus_sd_dns_lookups_total", {}},
           {"prometheus_sd_dns_lookup_failures_total", {}},
           {"prometheus_sd_consul_rpc_failures_total", {}},
           {"prometheus_sd_consul_rpc_duration_seconds", {{"call", "services"}, {"endpoint", "catalog"}}},
           {"prometheus_sd_consul_rpc_duration_seconds", {{"call", "service"}, {"endpoint", "catalog"}}},
           {"prometheus_sd_nomad_failures_total", {}},
           {"prometheus_sd_kuma_fetch_failures_total", {}},
           {"prometheus_sd_kuma_fetch_skipped_updates_total", {}},
           {"prometheus_sd_kuma_fetch_duration_seconds", {}},
           {"prometheus_sd_azure_failures_total", {}},
           {"prometheus_sd_linode_failures_total", {}},
           {"prometheus_treecache_zookeeper_failures_total", {}},
           {"prometheus_treecache_watcher_goroutines", {}},
           {"prometheus_sd_file_read_errors_total", {}},
           {"prometheus_sd_file_watcher_errors_total", {}},
           {"prometheus_sd_file_scan_duration_seconds", {}},
       }) {
    EXPECT_NE(std::find(allocated.begin(), allocated.end(), want), allocated.end()) << want.name;
  }
  // The refresh helper's metrics carry the mechanism: they come with the discoverers that use them.
  for (const Key& k : allocated) EXPECT_FALSE(k.name.starts_with("prometheus_sd_refresh_")) << k.name;
  (*m)->Stop();
  EXPECT_FALSE(closer());
}

TEST_F(ManagerTest, OptionsAreChecked) {
  ManagerOptions o;
  // The options are passed as an lvalue and stay usable, so the test repairs one field at a time
  // and meets the checks in their order. The missing consumer comes first.
  EXPECT_EQ(Manager::New(o).error().Message(), "consumer must not be nil");
  o.consumer = rec_.Consumer();
  o.default_labels = {{"0abc", "x"}};
  EXPECT_EQ(Manager::New(o).error().Message(), "\"0abc\" is not a valid label name");
  // A lone lead byte of a two-byte sequence, which is not valid UTF-8.
  o.default_labels = {{"ok", "\xc3"}};
  EXPECT_EQ(Manager::New(o).error().Message(), "\"\\xc3\" is not a valid label value");
  o.default_labels = {};
  // No scrape configs are set at all, and that is accepted: an empty job list is not an error.
  auto m = Manager::New(o);
  ASSERT_TRUE(m);
  (*m)->Stop();
  EXPECT_FALSE((*m)->Start());  // stopped for good
}

}  // namespace
}  // namespace quorv::discovery::prometheus

/*
 * Exercises the discovery processor without a cluster: object updates go in, a pass turns them
 * into snapshots and jobs, and a fake scraper records or refuses the hand-over. The fixture
 * replaces job generation with a stub that notes which objects it saw, so expectations read as
 * sorted lists of keys. Calling RunPass on the test thread makes a pass deterministic, while the
 * batching and retry tests start the real loop and wait for the scraper's call count. Fake
 * informers drive the conditional gatherers, and a separate table checks label selectors on their
 * own.
 */
#include "discovery/kubernetes/processor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/instrument/testing/capturing_reporter.h"
#include "discovery/kubernetes/testing/fake_informer.h"

namespace quorv::discovery::kubernetes {
namespace {

using nlohmann::json;
using testing::FakeInformer;
using testing::FakeInformerFactory;
using testing::Obj;
using testing::RecordingSink;

// Exists only because the scraper interface must return a manager by reference; it accepts
// everything and reports nothing.
class NoManager final : public scrape::PrometheusManager {
 public:
  Error ApplyConfig(const scrape::PrometheusConfig&) override { return {}; }
  Error Run(scrape::TargetSetsChannel&) override { return {}; }
  std::map<std::string, std::shared_ptr<const scrape::ScrapeConfig>> ScrapeConfigs() override { return {}; }
  void Stop() override {}
  std::map<std::string, std::vector<std::shared_ptr<scrape::Target>>> TargetsActive() override { return {}; }
};

// Records every hand-over; fails the next `fail` of them.
class FakeScraper final : public Scraper {
 public:
  Error Close() override { return {}; }
  std::vector<Job> Jobs() override {
    absl::MutexLock l(&mu_);
    // Gives the jobs offered last, even if that hand-over was refused.
    return calls_.empty() ? std::vector<Job>{} : calls_.back();
  }
  scrape::PrometheusManager& PrometheusManager() override { return manager_; }
  Error SetJobGenerators(std::vector<std::shared_ptr<JobGenerator>>) override { return {}; }
  Error SetJobs(std::vector<Job> jobs, const std::vector<config::JobConfiguration>&) override {
    absl::MutexLock l(&mu_);
    // Recorded before the failure is decided, so calls() counts attempts and not successes. The
    // retry tests depend on this.
    calls_.push_back(std::move(jobs));
    if (fail_ > 0) {
      --fail_;
      return errors::New("scrape apply failed");
    }
    return {};
  }
  void FailNext(int n) {
    absl::MutexLock l(&mu_);
    // Replaces the remaining count and does not add to it.
    fail_ = n;
  }
  size_t calls() {
    absl::MutexLock l(&mu_);
    return calls_.size();
  }
  bool WaitForCalls(size_t n) {
    absl::MutexLock l(&mu_);
    // The condition is evaluated with the mutex held, but the thread safety analysis cannot see
    // that through the lambda, hence the annotation.
    auto enough = [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return calls_.size() >= n; };
    // Waiting releases the mutex, which lets SetJobs in from the loop's thread. After 30 seconds
    // it returns false, so a stuck loop fails the test instead of hanging it.
    return mu_.AwaitWithTimeout(absl::Condition(&enough), absl::Seconds(30));
  }

 private:
  absl::Mutex mu_;
  std::vector<std::vector<Job>> calls_ ABSL_GUARDED_BY(mu_);
  int fail_ ABSL_GUARDED_BY(mu_) = 0;
  NoManager manager_;
};

// A pod as the API sends it; "type" of its labels picks the source type of the fake generator's target.
kube::Object Pod(const std::string& name, const std::string& ip, json labels = json::object()) {
  json o = {{"metadata", {{"labels", labels}}}, {"status", {{"phase", "Running"}}}};
  // An empty address leaves the key out altogether, which is how the tests make a pod that has no
  // address yet.
  if (!ip.empty()) o["status"]["podIP"] = ip;
  return Obj("ns", name, std::move(o));
}

// The processor is the last member and so is destroyed first, while the scraper, the regex cache
// and the state its callbacks write to are still there.
struct Fixture {
  FakeScraper scraper;
  relabel::RegexCache regex_cache;
  std::shared_ptr<instrument::testing::CapturingReporter> reporter =
      std::make_shared<instrument::testing::CapturingReporter>();
  instrument::scope::Scope root;
  instrument::scope::Closer closer;
  // What each generation saw: "name@ip/gatherer" per pod, services and slices by key, sorted.
  std::vector<std::vector<std::string>> seen;
  // Atomic because the loop's thread may increment it. `seen` has no such protection, so a test
  // that starts the loop must read it only after Close.
  std::atomic<int> computed{0};
  std::unique_ptr<Processor> p;

  explicit Fixture(std::function<void(ProcessorOptions&)> change = {}) {
    // The one-hour interval keeps periodic reports out of the tests; values come out when Active
    // closes the scope.
    std::tie(root, closer) = instrument::scope::NewRootScope({.reporter = reporter}, std::chrono::hours(1));
    ProcessorOptions o = Options();
    if (change) change(o);
    auto made = Processor::New(std::move(o));
    EXPECT_TRUE(made) << made.error().Message();
    p = std::move(*made);
  }

  ProcessorOptions Options() {
    ProcessorOptions o;
    o.scraper = &scraper;
    o.instrument_options = instrument::NewOptions().SetMetricsScope(root);
    o.extended_options = instrument::NewOptions();
    o.env_var_loader_fn = [](std::string_view) { return std::string(); };
    o.relabel_regex_cache = &regex_cache;
    o.test_jobs_computed_callback = [this] { ++computed; };
    o.test_generate_jobs = [this](const GeneratorSnapshots& s) {
      std::vector<std::string> keys;
      Job job{.name = "pods"};
      for (const auto& [k, pod] : s.pods_snapshot) {
        keys.push_back(fmt::format("{}@{}/{}", k, pod->PodIP(), pod->GathererID()));
        Target t;
        t.address = pod->PodIP() + ":80";
        // A label type=1 becomes source type 1; without the label the target keeps its default
        // type.
        auto type = pod->K8sPod().metadata.labels.find("type");
        if (type != pod->K8sPod().metadata.labels.end()) t.source_type = TargetSourceType(std::stoi(type->second));
        job.targets.push_back(t);
      }
      for (const auto& [k, v] : s.services_snapshot) keys.push_back("svc " + k);
      for (const auto& [k, v] : s.endpoint_slices_snapshot) keys.push_back("eps " + k);
      // Sorting frees the expected lists from the iteration order of the snapshots. "eps" entries
      // come first, then "ns/" pods, then "svc".
      std::sort(keys.begin(), keys.end());
      seen.push_back(keys);
      GenerateJobsResult r;
      r.scrape_jobs.push_back(std::move(job));
      return r;
    };
    return o;
  }

  std::vector<std::string> Last() { return seen.empty() ? std::vector<std::string>{} : seen.back(); }
  double Active(const char* type) {
    (void)closer();
    auto g = reporter->GaugeReports("k8s-gatherer-sink.targets-active", {{"source-type", type}});
    // -1 means the gauge was never reported, which keeps that case distinct from a reported 0.
    // With several reports, the latest counts.
    return g.empty() ? -1 : g.back();
  }
};

TEST(ProcessorTest, ValidationNamesTheFirstProblem) {
  struct Case {
    std::function<void(ProcessorOptions&)> change;
    const char* want;
  };
  const Case cases[] = {
      {[](auto& o) { o.scraper = nullptr; }, "scraper is required"},
      {[](auto& o) { o.instrument_options.reset(); }, "instrument options is required"},
      {[](auto& o) { o.extended_options.reset(); }, "extended instrument options are required"},
      {[](auto& o) { o.relabel_regex_cache = nullptr; }, "relabel regex cache is required"},
      {[](auto& o) { o.env_var_loader_fn = nullptr; }, "env var loader fn is required"},
      {[](auto& o) { o.kubernetes_config.service_monitors_enabled = true; },
       "kube secrets reader is required when ServiceMonitors are enabled"},
      {[](auto& o) { o.kubernetes_config.metadata_config.push_back({.resource = "service"}); },
       "metadata config target must be \"pod\""},
  };
  // Used only as a source of valid options. Each case then spoils one setting of a fresh copy, so
  // the message can come from that setting alone.
  Fixture f;
  for (const auto& c : cases) {
    auto o = f.Options();
    c.change(o);
    auto p = Processor::New(std::move(o));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(ProcessorTest, APassAppliesTheLastStateOfEachObject) {
  Fixture f;
  f.p->PodUpdated(Pod("a", "10.0.0.1"), 0);
  f.p->PodUpdated(Pod("a", "10.0.0.2"), 0);
  f.p->PodUpdated(Pod("b", "10.0.0.3"), 0);
  f.p->PodDeleted("ns", "b");
  f.p->PodDeleted("ns", "c");
  f.p->PodUpdated(Pod("c", "10.0.0.4"), 0);
  f.p->ServiceUpdated(Obj("ns", "svc"));
  f.p->EndpointSliceUpdated(Obj("ns", "eps", {{"metadata", {{"labels", {{"kubernetes.io/service-name", "svc"}}}}}}));
  f.p->RunPass();
  EXPECT_EQ(f.Last(), (std::vector<std::string>{"eps ns/eps", "ns/a@10.0.0.2/0", "ns/c@10.0.0.4/0", "svc ns/svc"}));

  // A pod without an address leaves what is held alone; deletions of each kind apply.
  f.p->PodUpdated(Pod("a", ""), 0);
  f.p->ServiceDeleted("ns", "svc");
  f.p->EndpointSliceDeleted("ns", "eps");
  f.p->PodDeleted("ns", "c");
  f.p->RunPass();
  EXPECT_EQ(f.Last(), (std::vector<std::string>{"ns/a@10.0.0.2/0"}));

  // An endpoint slice that cannot be used keeps its earlier state.
  f.p->EndpointSliceUpdated(Obj("ns", "eps", {{"metadata", {{"labels", {{"kubernetes.io/service-name", "svc"}}}}}}));
  // This pass makes the usable slice part of the held state; without it, the next update would
  // have nothing earlier to fall back on.
  f.p->RunPass();
  f.p->EndpointSliceUpdated(Obj("ns", "eps"));  // no service name
  f.p->RunPass();
  EXPECT_EQ(f.Last(), (std::vector<std::string>{"eps ns/eps", "ns/a@10.0.0.2/0"}));
  EXPECT_EQ(f.p->Pods().size(), 1u);
  EXPECT_EQ(f.p->EndpointSlices().size(), 1u);
  EXPECT_TRUE(f.p->Services().empty());
  EXPECT_TRUE(f.p->ServiceMonitors().empty());  // disabled
}

TEST(ProcessorTest, TargetsActiveCountsTheLastHandOverPerSourceType) {
  Fixture f;
  // Even a pass without any object must report all four gauges, as 0 and not as missing.
  f.p->RunPass();
  for (const char* t : {"invalid", "annotated", "servicemonitor_pods", "servicemonitor_endpoints"}) {
    EXPECT_EQ(f.Active(t), 0) << t;
  }
  // A new fixture, because Active has closed the first one's metrics scope.
  Fixture g;
  g.p->PodUpdated(Pod("a", "10.0.0.1", {{"type", "1"}}), 0);
  g.p->PodUpdated(Pod("b", "10.0.0.2", {{"type", "1"}}), 0);
  g.p->PodUpdated(Pod("c", "10.0.0.3", {{"type", "3"}}), 0);
  g.p->PodUpdated(Pod("d", "10.0.0.4", {{"type", "9"}}), 0);  // unknown types count as invalid
  // Types 1, 1, 3 and 9 give two annotated, one servicemonitor_endpoints and one invalid; nothing
  // has type 2, so servicemonitor_pods stays 0.
  g.p->RunPass();
  EXPECT_EQ(g.Active("invalid"), 1);
  EXPECT_EQ(g.Active("annotated"), 2);
  EXPECT_EQ(g.Active("servicemonitor_pods"), 0);
  EXPECT_EQ(g.Active("servicemonitor_endpoints"), 1);
  // The pod with the unknown type is still handed over; only its count goes under invalid.
  EXPECT_EQ(g.p->LastGenerateJobsResult().scrape_jobs[0].targets.size(), 4u);
}

TEST(ProcessorTest, AFailedHandOverKeepsThePreviousResultAndIsRetriedInTheNextWindow) {
  Fixture f([](ProcessorOptions& o) { o.batch_updates_for_duration = std::chrono::milliseconds(5); });
  f.p->PodUpdated(Pod("a", "10.0.0.1", {{"type", "1"}}), 0);
  f.p->RunPass();
  ASSERT_EQ(f.computed.load(), 1);

  f.scraper.FailNext(1);
  f.p->PodDeleted("ns", "a");
  // This pass generates an empty target list, but the scraper refuses it. The earlier result with
  // its one target, the computed count of 1 and the gauge must therefore all stay as they were.
  f.p->RunPass();
  EXPECT_EQ(f.computed.load(), 1);
  EXPECT_EQ(f.p->LastGenerateJobsResult().scrape_jobs[0].targets.size(), 1u);
  EXPECT_EQ(f.Active("annotated"), 1);

  // No further change comes: the loop offers the jobs again by itself.
  const size_t before = f.scraper.calls();
  f.p->Start();
  ASSERT_TRUE(f.scraper.WaitForCalls(before + 1));
  // The call count rises inside SetJobs, before the processor has taken over the new result. Close
  // has to come before the checks, or they could run too early.
  f.p->Close();
  EXPECT_EQ(f.computed.load(), 2);
  EXPECT_TRUE(f.p->LastGenerateJobsResult().scrape_jobs[0].targets.empty());
}

TEST(ProcessorTest, TheLoopGeneratesAfterTheWindowAndCloseEndsAWaitWithoutGenerating) {
  Fixture f([](ProcessorOptions& o) { o.batch_updates_for_duration = std::chrono::milliseconds(1); });
  f.p->Start();
  f.p->Start();  // once only
  f.p->PodUpdated(Pod("a", "10.0.0.1"), 0);
  ASSERT_TRUE(f.scraper.WaitForCalls(1));
  f.p->Close();
  EXPECT_EQ(f.Last(), (std::vector<std::string>{"ns/a@10.0.0.1/0"}));

  Fixture slow([](ProcessorOptions& o) { o.batch_updates_for_duration = std::chrono::hours(1); });
  slow.p->Start();
  // The deletion gives the loop something to do, which puts it into its one-hour window. Close
  // must cut that wait short and must not hand over the pending work.
  slow.p->ServiceDeleted("ns", "svc");
  slow.p->Close();
  EXPECT_EQ(slow.scraper.calls(), 0u);
  slow.p->Start();  // after Close, nothing runs
  EXPECT_EQ(slow.scraper.calls(), 0u);
}

TEST(ProcessorTest, PodInfoGivesEveryHeldPodsLabelsAndAnnotations) {
  Fixture f;
  json with_annotations = {{"metadata", {{"labels", {{"app", "web"}}}, {"annotations", {{"team", "x"}}}}},
                           {"status", {{"podIP", "10.0.0.1"}}}};
  f.p->PodUpdated(Obj("ns", "a", with_annotations), 0);
  // Updates are only queued until a pass applies them, so the maps are read after one.
  f.p->RunPass();
  EXPECT_EQ(f.p->PodLabels(), (PodLabelsMap{{{"ns", "a"}, {{"app", "web"}}}}));
  EXPECT_EQ(f.p->PodAnnotations(), (PodAnnotationsMap{{{"ns", "a"}, {{"team", "x"}}}}));
}

TEST(ProcessorTest, ConditionalGathererFollowsTheMainGatherersPods) {
  Fixture f;
  auto factory = std::make_shared<FakeInformerFactory>();
  GathererOptions go;
  go.pod_informer_factory = factory;
  go.instrument_options = instrument::NewOptions();
  go.kube_server_version = kube::ServerVersion{.git_version = "v1.28.0"};
  auto g = Gatherer::NewSecondary(go);
  ASSERT_TRUE(g);
  // Moving the unique_ptr does not move the object, so this pointer remains usable after the
  // processor takes ownership.
  Gatherer* gatherer = g->get();
  const int id = gatherer->id();
  auto selector = PodLabelSelector::Parse("app in (agent)");
  ASSERT_TRUE(selector);
  f.p->AddConditionalGatherer(std::move(*g), std::move(*selector));

  // Only a pod that a secondary gatherer reported: stays stopped.
  f.p->PodUpdated(Pod("other", "10.0.0.9", {{"app", "agent"}}), id);
  f.p->RunPass();
  EXPECT_FALSE(gatherer->Running());

  // The same labels reported under id 0, the main gatherer, are what starts it.
  f.p->PodUpdated(Pod("agent", "10.0.0.1", {{"app", "agent"}}), 0);
  f.p->RunPass();
  ASSERT_TRUE(gatherer->Running());

  // The gatherer's own pods: one held, one pending update, one pending deletion.
  auto informer = factory->made().back();
  informer->Add(Pod("extra", "10.0.0.2"));
  f.p->RunPass();  // may or may not hold "extra" yet: the worker runs on its own
  f.p->PodUpdated(Pod("held", "10.0.0.3"), id);
  f.p->RunPass();
  f.p->PodUpdated(Pod("pending", "10.0.0.4"), id);
  f.p->PodDeleted("ns", "gone");
  f.p->PodUpdated(Pod("agent", "10.0.0.1", {{"app", "other"}}), 0);  // no match any more
  // Stopping the gatherer must also drop its pods, whether already held ("held") or still queued
  // ("pending"). Only the main gatherer's pod is left, though it no longer matches.
  f.p->RunPass();
  EXPECT_FALSE(gatherer->Running());
  EXPECT_EQ(f.Last(), (std::vector<std::string>{"ns/agent@10.0.0.1/0"}));

  // Matching again starts it on a new informer with the same id.
  f.p->PodUpdated(Pod("agent", "10.0.0.1", {{"app", "agent"}}), 0);
  f.p->RunPass();
  EXPECT_TRUE(gatherer->Running());
  EXPECT_EQ(gatherer->id(), id);
  // One informer for the first start and one for the restart: the factory is asked again each
  // time.
  EXPECT_EQ(factory->made().size(), 2u);
}

TEST(ProcessorTest, AConditionalGathererThatCouldNotStartIsTriedAgainWithoutFurtherChanges) {
  Fixture f([](ProcessorOptions& o) { o.batch_updates_for_duration = std::chrono::milliseconds(5); });
  auto informer = std::make_shared<FakeInformer>();
  // An informer that never reports being synced makes the first start run into the 20 ms sync
  // timeout set below.
  informer->SetSynced(false);
  GathererOptions go;
  go.pod_informer_factory = std::make_shared<FakeInformerFactory>(informer);
  go.instrument_options = instrument::NewOptions();
  go.kube_server_version = kube::ServerVersion{.git_version = "v1.28.0"};
  go.sync_timeout = std::chrono::milliseconds(20);
  auto g = Gatherer::NewSecondary(go);
  ASSERT_TRUE(g);
  Gatherer* gatherer = g->get();
  f.p->AddConditionalGatherer(std::move(*g), *PodLabelSelector::Parse("app=agent"));
  f.p->PodUpdated(Pod("agent", "10.0.0.1", {{"app", "agent"}}), 0);
  // The failed start does not hold up the pass: the jobs are still handed over, which is the first
  // recorded call.
  f.p->RunPass();
  EXPECT_FALSE(gatherer->Running());
  informer->SetSynced(true);
  f.p->Start();
  // The second call can only come from the loop, as no object changed after RunPass; it shows that
  // a failed start is enough reason for another pass.
  ASSERT_TRUE(f.scraper.WaitForCalls(2));
  f.p->Close();
  // Checked after Close, so it also shows that closing the processor does not by itself stop a
  // conditional gatherer.
  EXPECT_TRUE(gatherer->Running());
}

TEST(PodLabelSelectorTest, Requirements) {
  const std::map<std::string, std::string> labels = {{"app", "web"}, {"tier", "3"}};
  // All cases run against app=web and tier=3. The empty selector matches everything, and a comma
  // means that both parts must hold, so app=web,tier=4 fails on its second half. Comparisons are
  // strict: 3 is greater than 2 but not less than 3.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"app=web", true},
      {"app!=web", false},
      {"app in (a,web)", true},
      {"app notin (web)", false},
      {"tier", true},
      {"!tier", false},
      {"missing", false},
      {"!missing", true},
      {"tier>2", true},
      {"tier<3", false},
      {"app=web,tier=4", false},
  };
  for (const auto& [text, want] : cases) {
    auto s = PodLabelSelector::Parse(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(s->Matches(labels), want) << text;
  }
}

}  // namespace
}  // namespace quorv::discovery::kubernetes

/*
 * Runs gatherers against fake informers and a recording sink, so that the order of start, sync,
 * delivery and stop can be checked without a cluster. Fixture supplies a complete minimal set of
 * options, and a test replaces the parts it is about. The tests cover option validation, the
 * configuration gauge, starts that fail on sync or registration, restarts of a secondary gatherer
 * and the version comparison.
 */
#include "discovery/kubernetes/gatherer.h"

#include <gtest/gtest.h>

#include "core/instrument/testing/capturing_reporter.h"
#include "discovery/kubernetes/testing/fake_informer.h"

namespace quorv::discovery::kubernetes {
namespace {

using nlohmann::json;
using testing::FakeInformer;
using testing::FakeInformerFactory;
using testing::Obj;
using testing::RecordingSink;

// Sets the git version text alone; major, minor and patch are read from it.
kube::ServerVersion Version(const char* git) { return kube::ServerVersion{.git_version = git}; }

// Declared before the gatherer in the tests, so the gatherer, whose threads call the sink, is
// destroyed first.
struct Fixture {
  std::shared_ptr<instrument::testing::CapturingReporter> reporter =
      std::make_shared<instrument::testing::CapturingReporter>();
  instrument::scope::Scope root;
  instrument::scope::Closer closer;
  RecordingSink sink;

  // The interval of an hour keeps periodic reports out of a test's run; the gauge is looked up
  // after closer() has been called.
  Fixture() { std::tie(root, closer) = instrument::scope::NewRootScope({.reporter = reporter}, std::chrono::hours(1)); }
  // Holds just the required options, so a gatherer built from it unchanged watches pods alone.
  GathererOptions Options() {
    GathererOptions o;
    o.pod_informer_factory = std::make_shared<FakeInformerFactory>();
    o.instrument_options = instrument::NewOptions().SetMetricsScope(root);
    o.kube_server_version = Version("v1.28.3");
    return o;
  }
};

TEST(GathererTest, ValidationNamesTheFirstMissingOption) {
  Fixture f;
  struct Case {
    std::function<void(GathererOptions&)> change;
    const char* want;
  };
  const Case cases[] = {
      {[](auto& o) { o.pod_informer_factory = nullptr; }, "kubernetes pod informer factory not provided"},
      {[](auto& o) { o.instrument_options.reset(); }, "instrument options not provided"},
      {[](auto& o) { o.kube_server_version.reset(); }, "kube server version not provided"},
  };
  // A case removes one option from an otherwise complete set, so the error has to name that
  // option.
  for (const auto& c : cases) {
    auto o = f.Options();
    c.change(o);
    auto g = Gatherer::New(std::move(o));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Message(), c.want);
  }
}

TEST(GathererTest, WatchesOnlyTheGivenKindsAndReportsItsConfiguration) {
  Fixture f;
  auto pods = std::make_shared<FakeInformer>();
  auto sms = std::make_shared<FakeInformer>();
  pods->SetSilently(Obj("ns", "p", {{"status", {{"podIP", "10.0.0.1"}}}}));
  sms->SetSilently(Obj("ns", "sm"));
  auto o = f.Options();
  o.pod_informer_factory = std::make_shared<FakeInformerFactory>(pods);
  o.service_monitor_informer = sms;
  auto g = Gatherer::New(std::move(o));
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->id(), 0);
  ASSERT_TRUE((*g)->Start(&f.sink));
  EXPECT_TRUE((*g)->Running());
  // One call is expected for the pod and one for the service monitor, both stored before the
  // start.
  ASSERT_TRUE(f.sink.WaitForCalls(2));
  (*g)->Stop();
  EXPECT_FALSE((*g)->Running());
  auto calls = f.sink.Calls();
  // The two kinds are delivered by separate threads, so their order is not fixed.
  std::sort(calls.begin(), calls.end());
  // The trailing 0 is the gatherer's id, which the sink gets with pod updates but not with service
  // monitors.
  EXPECT_EQ(calls, (std::vector<std::string>{"PodUpdated ns/p 0", "ServiceMonitorUpdated ns/sm"}));
  EXPECT_TRUE(pods->stopped());
  (void)f.closer();
  EXPECT_EQ(f.reporter->GaugeReports("k8s_gatherer.discovery_configuration", {{"kubernetes_server_version", "1.28.3"},
                                                                              {"service_endpoints_enabled", "false"},
                                                                              {"service_monitors_enabled", "true"}}),
            std::vector<double>{1});
}

TEST(GathererTest, InformersThatDoNotSyncFailTheStartWithinItsBound) {
  Fixture f;
  auto pods = std::make_shared<FakeInformer>();
  pods->SetSynced(false);
  auto o = f.Options();
  o.pod_informer_factory = std::make_shared<FakeInformerFactory>(pods);
  // Shorter than the 100 ms poll, so Start tests the caches once, sleeps, and fails on its second
  // look.
  o.sync_timeout = std::chrono::milliseconds(50);
  auto g = Gatherer::New(std::move(o));
  ASSERT_TRUE(g);
  auto started = (*g)->Start(&f.sink);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "kubernetes informers are not ready, verify permissions are appropriately set");
  EXPECT_FALSE((*g)->Running());
  EXPECT_TRUE(pods->stopped());  // the informer run it began has ended
  // The failed start has also dropped its handlers, and with them their registrations on the
  // informer.
  EXPECT_EQ(pods->handlers(), 0u);

  // A cancelled caller ends the wait too, however long the bound.
  auto o2 = f.Options();
  auto never = std::make_shared<FakeInformer>();
  never->SetSynced(false);
  o2.pod_informer_factory = std::make_shared<FakeInformerFactory>(never);
  o2.sync_timeout = std::chrono::hours(1);
  auto g2 = Gatherer::New(std::move(o2));
  core::Context cancel;
  // Cancelled before Start is called, so the first unsynced check fails at once instead of
  // sleeping toward the bound of an hour.
  cancel.Cancel();
  EXPECT_FALSE((*g2)->Start(&f.sink, cancel));
}

TEST(GathererTest, ARefusedRegistrationFailsTheStart) {
  Fixture f;
  auto pods = std::make_shared<FakeInformer>();
  pods->RefuseHandlers(true);
  auto o = f.Options();
  o.pod_informer_factory = std::make_shared<FakeInformerFactory>(pods);
  auto g = Gatherer::New(std::move(o));
  auto started = (*g)->Start(&f.sink);
  ASSERT_FALSE(started);
  // The informer's own error text comes through to the caller of Start.
  EXPECT_EQ(started.error().Message(), "handler refused");
  EXPECT_FALSE((*g)->Running());
}

TEST(GathererTest, ASecondaryGathererRestartsOnANewInformerWithItsId) {
  Fixture f;
  auto factory = std::make_shared<FakeInformerFactory>();
  auto o = f.Options();
  o.pod_informer_factory = factory;
  // The options are copied, not moved, so both gatherers share the one factory.
  auto a = Gatherer::NewSecondary(o);
  auto b = Gatherer::NewSecondary(o);
  ASSERT_TRUE(a && b);
  // Ids count over the whole process, so the test compares the two with each other instead of with
  // fixed numbers.
  EXPECT_EQ((*b)->id(), (*a)->id() + 1);
  ASSERT_TRUE((*a)->Start(&f.sink));
  (*a)->Stop();
  ASSERT_TRUE((*a)->Start(&f.sink));
  // Both informers belong to the two starts of the first gatherer; the second gatherer is never
  // started and so asks for none.
  ASSERT_EQ(factory->made().size(), 2u);
  EXPECT_TRUE(factory->made()[0]->stopped());
  EXPECT_FALSE(factory->made()[1]->stopped());
  // Added right before Stop, so the pod reaches the sink only if the queue is drained before the
  // thread ends.
  factory->made()[1]->Add(Obj("ns", "p", {{"status", {{"podIP", "10.0.0.1"}}}}));
  (*a)->Stop();  // what was queued is handed over before Stop returns
  EXPECT_EQ(f.sink.Calls(), (std::vector<std::string>{"PodUpdated ns/p " + std::to_string((*a)->id())}));
}

TEST(GathererTest, EndpointSlicesNeedVersion121) {
  EXPECT_FALSE(SupportsGAEndpointSlices(Version("v1.20.15")));
  EXPECT_TRUE(SupportsGAEndpointSlices(Version("v1.21.0")));
  EXPECT_TRUE(SupportsGAEndpointSlices(Version("v2.0.0")));
  // The suffix after the patch number is dropped, which keeps the gauge's version tag to three
  // numbers.
  EXPECT_EQ(DottedVersion(Version("v1.20.15-gke.100")), "1.20.15");
}

}  // namespace
}  // namespace quorv::discovery::kubernetes

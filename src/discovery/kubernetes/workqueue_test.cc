/*
 * Checks the path from informer events to the sink, first the queue and the key splitting alone,
 * then the whole handler over a fake informer. HandlerFixture subscribes in its constructor but
 * starts no worker, so a test can pile up events and then let Drain process them in one go. Since
 * nothing is taken from the queue before that, the number and order of the sink's calls are
 * predictable. The last test covers the handler constructors' refusals.
 */
#include "discovery/kubernetes/workqueue.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/instrument/testing/capturing_reporter.h"
#include "discovery/kubernetes/handlers.h"
#include "discovery/kubernetes/testing/fake_informer.h"

namespace quorv::discovery::kubernetes {
namespace {

using nlohmann::json;
using testing::FakeInformer;
using testing::FakeInformerFactory;
using testing::Obj;
using testing::RecordingSink;

TEST(WorkQueueTest, DeduplicatesWaitingKeysAndRequeuesOnesAddedWhileProcessed) {
  WorkQueue q("pod");
  q.Add("ns/a");
  q.Add("ns/b");
  q.Add("ns/a");
  // Three adds but two keys: the second "ns/a" was still waiting.
  EXPECT_EQ(q.Len(), 2u);
  auto a = q.Get();
  ASSERT_EQ(a, "ns/a");
  q.Add("ns/a");  // being processed: handed out again once done, not before
  EXPECT_EQ(q.Get(), "ns/b");
  // "ns/a" is marked for another round but is not in the queue, so the length doesn't count it
  // until Done puts it back.
  EXPECT_EQ(q.Len(), 0u);
  q.Done("ns/a");
  EXPECT_EQ(q.Get(), "ns/a");
}

TEST(WorkQueueTest, ShutDownHandsOutWhatWaitsThenEnds) {
  WorkQueue q("pod");
  q.Add("ns/a");
  std::optional<std::string> blocked;
  std::thread waiter;
  {
    WorkQueue empty("x");
    // The thread may reach Get before or after ShutDown; both orders must end with no key. The
    // join comes before the queue leaves its scope.
    waiter = std::thread([&] { blocked = empty.Get(); });
    empty.ShutDown();
    waiter.join();
  }
  EXPECT_FALSE(blocked);  // a waiting Get wakes up to the end
  q.ShutDown();
  // Ignored because the queue is shut down, so "ns/a" is the last key handed out.
  q.Add("ns/late");
  EXPECT_EQ(q.Get(), "ns/a");
  EXPECT_FALSE(q.Get());
}

TEST(SplitMetaNamespaceKeyTest, Keys) {
  EXPECT_EQ(*SplitMetaNamespaceKey("ns/a"), (std::pair<std::string, std::string>{"ns", "a"}));
  EXPECT_EQ(*SplitMetaNamespaceKey("node-1"), (std::pair<std::string, std::string>{"", "node-1"}));
  EXPECT_FALSE(SplitMetaNamespaceKey("a/b/c"));
}

// A pod handler behind a work-queue handler over a fake informer; the worker runs only when the test says.
struct HandlerFixture {
  std::shared_ptr<FakeInformer> informer = std::make_shared<FakeInformer>();
  FakeInformerFactory factory{informer};
  // Declared before handler, as are the factory and the informer, so they are destroyed after the
  // handler that was given pointers to them.
  RecordingSink sink;
  core::Context close;
  std::shared_ptr<instrument::testing::CapturingReporter> reporter =
      std::make_shared<instrument::testing::CapturingReporter>();
  instrument::scope::Scope scope;
  instrument::scope::Closer closer;
  std::unique_ptr<WorkqueueHandler> handler;
  std::atomic<int> processed{0};

  HandlerFixture() {
    instrument::scope::ScopeOptions so;
    so.reporter = reporter;
    // With an interval of an hour, the tests don't wait for a periodic report; Drain calls closer
    // instead.
    std::tie(scope, closer) = instrument::scope::NewRootScope(so, std::chrono::hours(1));
    // The 7 comes back at the end of the sink's "PodUpdated ns/kept 7".
    auto pod = NewPodHandler(&sink, &factory, 7, log::Logger());
    EXPECT_TRUE(pod);
    handler = NewWorkqueueHandler(std::move(*pod), close, scope, log::Logger(), [this] { ++processed; });
    auto synced = handler->StartInformer();
    EXPECT_TRUE(synced);
  }
  // Runs the worker until everything queued so far is handed over and the close signal has ended it.
  void Drain() {
    // Cancel may come before the worker thread has got going, and the queued keys must be handed
    // over even then. Use it once, as the last step: the queue stays shut afterwards and ignores
    // further adds.
    std::thread run([this] { handler->Run(); });
    close.Cancel();
    run.join();
    (void)closer();  // reports what was counted
  }
  int64_t Events(const char* type) {
    return reporter->CounterTotal("informer_events_total", {{"resource", "pod"}, {"event_type", type}});
  }
};

json Running(const std::string& ip) { return {{"status", {{"phase", "Running"}, {"podIP", ip}}}}; }

TEST(WorkqueueHandlerTest, ABurstOfEventsCostsOneCallWithTheLatestState) {
  HandlerFixture f;
  // Four events for "ns/gone" and two for "ns/kept" leave two keys in the queue, in the order in
  // which they were first added.
  f.informer->Add(Obj("ns", "gone", Running("10.0.0.1")));
  f.informer->Update(Obj("ns", "gone", Running("10.0.0.2")));
  f.informer->Update(Obj("ns", "gone", Running("10.0.0.3")));
  f.informer->Remove("ns/gone");
  f.informer->Add(Obj("ns", "kept", Running("10.0.0.4")));
  f.informer->Update(Obj("ns", "kept", Running("10.0.0.5")));
  // Changed again after its last event: the store's state is what goes out.
  f.informer->SetSilently(Obj("ns", "kept", Running("10.0.0.6")));
  f.Drain();
  EXPECT_EQ(f.sink.Calls(), (std::vector<std::string>{"PodDeleted ns/gone", "PodUpdated ns/kept 7"}));
  // Index 1 is the second hand-over, "ns/kept". The address is the one set silently, which no
  // event carried.
  EXPECT_EQ((*f.sink.Objects()[1])["status"]["podIP"], "10.0.0.6");
  EXPECT_EQ(f.processed.load(), 2);
  // Events are counted before the queue merges them: one add for each pod, two updates for "gone"
  // plus one for "kept", and one delete.
  EXPECT_EQ(f.Events("add"), 2);
  EXPECT_EQ(f.Events("update"), 3);
  EXPECT_EQ(f.Events("delete"), 1);
  // The callbacks left the informer with the worker.
  EXPECT_EQ(f.informer->handlers(), 0u);
  EXPECT_TRUE(f.informer->stopped());
}

// These pods are still in the store, so the worker calls CreateOrUpdate; it is the pod handler
// that turns a finished phase into a deletion.
TEST(WorkqueueHandlerTest, TerminalPodsAreForwardedAsDeletions) {
  HandlerFixture f;
  for (const char* phase : {"Succeeded", "Failed"}) {
    f.informer->Add(Obj("ns", phase, {{"status", {{"phase", phase}, {"podIP", "10.0.0.1"}}}}));
  }
  f.Drain();
  auto calls = f.sink.Calls();
  // Sorted so that the check doesn't depend on the order of delivery.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"PodDeleted ns/Failed", "PodDeleted ns/Succeeded"}));
}

TEST(WorkqueueHandlerTest, AnObjectWithoutNameIsCountedAndDropped) {
  HandlerFixture f;
  f.informer->Add(std::make_shared<const json>(json{{"metadata", json::object()}}));
  f.Drain();
  // The add callback counts before it looks at the name, so the counter moves although no key is
  // queued.
  EXPECT_EQ(f.Events("add"), 1);
  EXPECT_TRUE(f.sink.Calls().empty());
}

TEST(WorkqueueHandlerTest, ObjectsStoredBeforeStartArriveAsAdditions) {
  auto informer = std::make_shared<FakeInformer>();
  // Stored without an event, so the replay during StartInformer is the one way this object can
  // reach the queue.
  informer->SetSilently(Obj("ns", "early", Running("10.0.0.1")));
  FakeInformerFactory factory(informer);
  RecordingSink sink;
  core::Context close;
  auto svc = NewServiceHandler(&sink, &factory, log::Logger());
  ASSERT_TRUE(svc);
  auto h = NewWorkqueueHandler(std::move(*svc), close, instrument::scope::Scope(), log::Logger());
  ASSERT_TRUE(h->StartInformer());
  std::thread run([&] { h->Run(); });
  // Waits for the call while the close signal is still open, which shows that delivery doesn't
  // depend on the drain at shutdown.
  ASSERT_TRUE(sink.WaitForCalls(1));
  close.Cancel();
  run.join();
  EXPECT_EQ(sink.Calls(), (std::vector<std::string>{"ServiceUpdated ns/early"}));
}

TEST(ResourceHandlerTest, MissingSourcesAreRefused) {
  RecordingSink sink;
  EXPECT_EQ(NewPodHandler(&sink, nullptr, 0, log::Logger()).error().Message(),
            "kubernetes pod informer factory not provided");
  EXPECT_EQ(NewServiceHandler(&sink, nullptr, log::Logger()).error().Message(),
            "kubernetes service informer factory not provided");
  EXPECT_EQ(NewEndpointSliceHandler(&sink, nullptr, log::Logger()).error().Message(),
            "kubernetes endpoint informer factory not provided");
  EXPECT_EQ(NewServiceMonitorHandler(&sink, nullptr, log::Logger()).error().Message(),
            "kubernetes service monitor informer not provided");
}

}  // namespace
}  // namespace quorv::discovery::kubernetes

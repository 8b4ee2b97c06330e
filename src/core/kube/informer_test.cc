#include "core/kube/informer.h"

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>

#include "core/env/testing/recording_core.h"
#include "core/kube/api_error.h"
#include "core/kube/testing/fake_api_server.h"
#include "core/log/logger.h"

namespace quorv::kube {
namespace {

using nlohmann::json;
using testing::FakeAPIServer;

constexpr const char* kPods = "/api/v1/pods";

json Pod(const std::string& ns, const std::string& name, const std::string& node, json labels = json::object()) {
  return {{"metadata", {{"namespace", ns}, {"name", name}, {"labels", labels}}},
          {"spec", {{"nodeName", node}}},
          {"status", {{"phase", "Running"}}}};
}

std::shared_ptr<Clientset> ClientFor(const FakeAPIServer& server) {
  RestConfig cfg;
  cfg.host = server.URL();
  cfg.tls.ca_data = server.pki().ca_pem;
  cfg.token = TokenSource::Static(config::Secret("test-token"));
  auto c = Clientset::New(cfg);
  EXPECT_TRUE(c);
  return *c;
}

// What the handlers saw, as "ADD ns/name", "UPDATE ns/name", "DELETE ns/name".
class Recorder {
 public:
  EventHandler Handler() {
    return {[this](const Object& o, bool initial) { Push(std::string(initial ? "INITIAL " : "ADD ") + ObjectKey(*o)); },
            [this](const Object&, const Object& n) { Push("UPDATE " + ObjectKey(*n)); },
            [this](const Object& o) { Push("DELETE " + ObjectKey(*o)); }};
  }
  std::vector<std::string> Events() {
    absl::MutexLock l(&mu_);
    return events_;
  }
  bool WaitFor(const std::string& e) {
    absl::MutexLock l(&mu_);
    auto seen = [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      return std::find(events_.begin(), events_.end(), e) != events_.end();
    };
    return mu_.AwaitWithTimeout(absl::Condition(&seen), absl::Seconds(10));
  }

 private:
  void Push(std::string e) {
    absl::MutexLock l(&mu_);
    events_.push_back(std::move(e));
  }
  absl::Mutex mu_;
  std::vector<std::string> events_ ABSL_GUARDED_BY(mu_);
};

InformerOptions PodOptions() {
  InformerOptions o;
  o.resource = resources::Pods();
  o.backoff.initial = std::chrono::milliseconds(10);
  o.backoff.max = std::chrono::milliseconds(50);
  return o;
}

TEST(ClientsetTest, PagedListsAndStatusErrors) {
  FakeAPIServer server;
  for (int i = 0; i < 5; ++i) server.Add(kPods, Pod("ns", "p" + std::to_string(i), "n1"));
  auto client = ClientFor(server);
  core::Context ctx = core::Context().WithTimeout(std::chrono::seconds(10));
  ListOptions opts;
  opts.limit = 2;
  std::vector<std::string> names;
  int pages = 0;
  do {
    auto page = client->List(ctx, resources::Pods(), "", opts);
    ASSERT_TRUE(page) << page.error().Message();
    for (const auto& item : page->items) names.push_back(ObjectName(item));
    opts.continue_token = page->continue_token;
    ++pages;
  } while (!opts.continue_token.empty());
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4"}));

  auto missing = client->GetNode(ctx, "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "nodes \"absent\" not found");
  EXPECT_TRUE(IsNotFound(missing.error()));

  // A bad selector is the server's 400 Status; plain-text answers keep their text.
  opts = {};
  opts.label_selector = "a in (";
  auto bad = client->List(ctx, resources::Pods(), "", opts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(StatusCodeOf(bad.error()), 400);
  server.SetHandler([](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
    if (r.path == "/version") return testing::FakeResponse{503, "text/plain", "upstream down\n", {}};
    return std::nullopt;
  });
  auto v = client->Version(ctx);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "upstream down");
}

TEST(InformerTest, ListsWatchesAndFollowsChanges) {
  FakeAPIServer server;
  server.Add(kPods, Pod("ns", "a", "n1"));
  server.Add(kPods, Pod("ns", "other-node", "n2"));
  auto opts = PodOptions();
  opts.field_selector = "spec.nodeName=n1";
  Informer inf(ClientFor(server), opts, log::Logger());
  Recorder rec;
  inf.AddEventHandler(rec.Handler());
  inf.Start();
  ASSERT_FALSE(inf.WaitForCacheSync(core::Context(), std::chrono::seconds(10)));
  EXPECT_EQ(rec.Events(), std::vector<std::string>{"INITIAL ns/a"});
  ASSERT_TRUE(server.WaitFor([&] { return server.OpenWatches() == 1; }));

  server.Add(kPods, Pod("ns", "b", "n1"));
  server.Add(kPods, Pod("ns", "c", "n2"));  // another node's pod never arrives
  auto moved = Pod("ns", "a", "n1", {{"v", "2"}});
  server.Modify(kPods, moved);
  server.Delete(kPods, "ns", "b");
  ASSERT_TRUE(rec.WaitFor("DELETE ns/b"));
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"INITIAL ns/a", "ADD ns/b", "UPDATE ns/a", "DELETE ns/b"}));

  // The selector as the server applies it, and the version the watch resumes from.
  for (const auto& r : server.RequestsTo(kPods)) EXPECT_EQ(r.Query("fieldSelector"), "spec.nodeName=n1");
  auto reqs = server.RequestsTo(kPods);
  EXPECT_EQ(reqs.front().Query("resourceVersion"), "0");
  EXPECT_EQ(reqs.front().Query("limit"), "500");
  EXPECT_EQ(reqs.back().Query("watch"), "1");
  EXPECT_EQ(reqs.back().Query("allowWatchBookmarks"), "true");

  // A late handler is told of what is stored.
  Recorder late;
  inf.AddEventHandler(late.Handler());
  EXPECT_EQ(late.Events(), std::vector<std::string>{"INITIAL ns/a"});
  inf.Stop();
}

TEST(InformerTest, BookmarksAndCutWatchesResumeFromTheLastVersion) {
  FakeAPIServer server;
  server.Add(kPods, Pod("ns", "a", "n1"));
  auto core = std::make_shared<env::testing::RecordingCore>();
  Informer inf(ClientFor(server), PodOptions(), log::Logger(core));
  Recorder rec;
  inf.AddEventHandler(rec.Handler());
  inf.Start();
  ASSERT_FALSE(inf.WaitForCacheSync(core::Context(), std::chrono::seconds(10)));
  ASSERT_TRUE(server.WaitFor([&] { return server.OpenWatches() == 1; }));

  // Other collections move the version on; a bookmark tells the informer of it without any pod event.
  server.Add("/api/v1/services", json{{"metadata", {{"namespace", "ns"}, {"name", "s"}}}});
  server.SendBookmark(kPods);
  const std::string bookmarked = std::to_string(server.ResourceVersion());
  ASSERT_TRUE(server.WaitFor([&] { return inf.LastResourceVersion() == bookmarked; }));

  const size_t lists_before = server.RequestsTo(kPods).size();
  server.CutWatches();
  ASSERT_TRUE(server.WaitFor([&] { return server.RequestsTo(kPods).size() == lists_before + 1; }));
  auto resumed = server.RequestsTo(kPods).back();
  EXPECT_EQ(resumed.Query("watch"), "1");  // no list in between
  EXPECT_EQ(resumed.Query("resourceVersion"), bookmarked);
  server.Add(kPods, Pod("ns", "b", "n1"));
  ASSERT_TRUE(rec.WaitFor("ADD ns/b"));
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"INITIAL ns/a", "ADD ns/b"}));
  EXPECT_TRUE(core->Entries().empty());  // nothing failed on the way
}

TEST(InformerTest, ExpiredVersionRelistsAndReportsVanishedObjectsAsDeletions) {
  FakeAPIServer server;
  server.Add(kPods, Pod("ns", "a", "n1"));
  server.Add(kPods, Pod("ns", "b", "n1"));
  Informer inf(ClientFor(server), PodOptions(), log::Logger());
  Recorder rec;
  inf.AddEventHandler(rec.Handler());
  inf.Start();
  ASSERT_FALSE(inf.WaitForCacheSync(core::Context(), std::chrono::seconds(10)));
  ASSERT_TRUE(server.WaitFor([&] { return server.OpenWatches() == 1; }));

  // Unseen by the watch, b goes, c comes, and the history is compacted; the watch is cut, the next one gets a 410.
  server.DeleteSilently(kPods, "ns", "b");
  server.AddSilently(kPods, Pod("ns", "c", "n1"));
  server.Compact();
  server.CutWatches();
  ASSERT_TRUE(rec.WaitFor("DELETE ns/b"));
  ASSERT_TRUE(rec.WaitFor("ADD ns/c"));
  EXPECT_EQ(inf.List().size(), 2u);
  EXPECT_TRUE(inf.Get("ns/a"));
  EXPECT_FALSE(inf.Get("ns/b"));
  EXPECT_TRUE(inf.HasSynced());
}

TEST(InformerTest, ExpiredContinueTokenRestartsAsOneList) {
  FakeAPIServer server;
  for (int i = 0; i < 5; ++i) server.Add(kPods, Pod("ns", "p" + std::to_string(i), "n1"));
  auto opts = PodOptions();
  opts.page_size = 2;
  bool expired_once = false;
  server.SetHandler([&](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
    if (!r.Query("continue").empty() && !expired_once) {
      expired_once = true;
      return testing::StatusResponse(410, "Expired",
                                     "The provided continue parameter is too old to display a "
                                     "consistent list result.");
    }
    return std::nullopt;
  });
  Informer inf(ClientFor(server), opts, log::Logger());
  inf.Start();
  ASSERT_FALSE(inf.WaitForCacheSync(core::Context(), std::chrono::seconds(10)));
  EXPECT_EQ(inf.List().size(), 5u);
  auto reqs = server.RequestsTo(kPods);
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].Query("limit"), "");  // the restart is unpaged
}

TEST(InformerTest, FailingServerIsRetriedAndSyncWaitIsBounded) {
  FakeAPIServer server;
  server.Add(kPods, Pod("ns", "a", "n1"));
  std::atomic<int> refusals{3};
  server.SetHandler([&](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
    if (r.path == kPods && refusals.fetch_sub(1) > 0) {
      return testing::StatusResponse(403, "Forbidden", "pods is forbidden");
    }
    return std::nullopt;
  });
  Informer inf(ClientFor(server), PodOptions(), log::Logger());
  // Not started: the wait gives up after its bound.
  Error timeout = inf.WaitForCacheSync(core::Context(), std::chrono::milliseconds(200));
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout.Message(), "timed out waiting for the pods cache to sync");
  inf.Start();
  ASSERT_FALSE(inf.WaitForCacheSync(core::Context(), std::chrono::seconds(10)));
  EXPECT_GE(server.RequestsTo(kPods).size(), 4u);
}

TEST(BackoffTest, DoublesWithJitterUpToTheCapAndResets) {
  Backoff b;
  b.initial = std::chrono::milliseconds(800);
  b.max = std::chrono::seconds(30);
  b.seed = 7;
  std::chrono::nanoseconds base = b.initial;
  for (int i = 0; i < 10; ++i) {
    auto d = b.Next();
    EXPECT_GE(d, base);
    EXPECT_LT(d, 2 * base);
    base = std::min<std::chrono::nanoseconds>(base * 2, b.max);
  }
  b.reset_after = std::chrono::nanoseconds(0);
  auto d = b.Next();
  EXPECT_LT(d, 2 * b.initial);
}

}  // namespace
}  // namespace quorv::kube

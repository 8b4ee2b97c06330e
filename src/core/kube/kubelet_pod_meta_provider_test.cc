/*
 * Tests the provider end to end against a local fake kubelet that serves a pod list over TLS, and
 * checks the option and key rules without any request. Most tests set the pod list, build a
 * provider with NewProvider and call Lookup, which loads the list on its first miss. The fake
 * counts requests, so tests can tell a cached answer from a new fetch. Each test declares the
 * FakeKubelet before the provider, so the server outlives the provider that uses it.
 */
#include "core/kube/kubelet_pod_meta_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/env/testing/recording_core.h"
#include "core/instrument/scope/scope.h"
#include "core/kube/in_cluster.h"
#include "core/kube/testing/fake_api_server.h"

namespace quorv::kube {
namespace {

using nlohmann::json;
using testing::FakeAPIServer;
using testing::FakeRequest;
using testing::FakeResponse;

// status_extra is merged over the status object, which is how a test adds podIP or podIPs.
// Namespace "ns" and annotation a=1 are the same for each pod built here.
json KubeletPod(const std::string& name, json container_statuses, json status_extra = json::object(),
                json labels = {{"app", "web"}}) {
  json status = {{"containerStatuses", container_statuses}};
  status.update(status_extra);
  return {{"metadata", {{"name", name}, {"namespace", "ns"}, {"labels", labels}, {"annotations", {{"a", "1"}}}}},
          {"status", status}};
}

// A kubelet whose pod list the test sets; it counts the requests.
struct FakeKubelet {
  FakeAPIServer server;
  // Guards pods, which a test may replace while the handler is building an answer.
  std::mutex mu;
  json pods = json::array();
  int status = 200;
  // Atomic, because tests read it without taking mu.
  std::atomic<int> requests{0};

  FakeKubelet() {
    server.SetHandler([this](const FakeRequest& r) -> std::optional<FakeResponse> {
      // Other paths are left to the server and do not count as requests.
      if (r.path != "/pods") return std::nullopt;
      ++requests;
      // Kept during the sleep, so answers are produced one at a time and Set waits for a running
      // one.
      std::lock_guard l(mu);
      // A slow answer, so concurrent misses meet in one refresh.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return FakeResponse{status, "application/json", json{{"kind", "PodList"}, {"items", pods}}.dump(), {}};
    });
  }
  void Set(json items) {
    std::lock_guard l(mu);
    pods = std::move(items);
  }
};

// The logger needs a core: New fails with "logger is required" for an empty one.
log::Logger TestLogger() { return log::Logger(std::make_shared<env::testing::RecordingCore>()); }

// Keeps the metrics scope next to the provider, so a test can read the counters the provider
// increments.
struct Provider {
  std::unique_ptr<KubeletPodMetaProvider> p;
  instrument::scope::Scope scope;
  instrument::scope::Closer closer;
};

// Trusts the fake server's own CA, so certificate checking stays on. The empty options mean a 1 s
// timeout, well above the 50 ms the fake takes to answer.
Provider NewProvider(FakeKubelet& k) {
  HTTPClientOptions o;
  o.tls.ca_data = k.server.pki().ca_pem;
  o.token = TokenSource::Static(config::Secret("test-token"));
  auto http = HTTPClient::New(o);
  EXPECT_TRUE(http);
  auto [scope, closer] = instrument::scope::NewRootScope({}, std::chrono::seconds(0));
  auto p = KubeletPodMetaProvider::New(*http, k.server.URL() + "/pods", TestLogger(), scope, {});
  EXPECT_TRUE(p) << p.error().Message();
  return {std::move(*p), scope, closer};
}

boost::asio::ip::address IP(const char* s) { return boost::asio::ip::make_address(s); }

TEST(KubeletPodMetaProviderTest, FindsPodsByContainerAndAddress) {
  FakeKubelet k;
  k.Set(json::array({
      KubeletPod("web",
                 json::array({{{"name", "app"}, {"containerID", "containerd://abc"}},
                              {{"name", "sidecar"}, {"containerID", ""}}}),
                 {{"podIPs", json::array({{{"ip", "10.0.0.5"}}})}, {"podIP", "10.0.0.9"}}),
      KubeletPod("old", json::array({{{"name", "c"}, {"containerID", "docker://def"}}}), {{"podIP", "10.0.0.9"}}),
      KubeletPod("v6", json::array({{{"name", "c"}, {"containerID", "cri-o://v6id"}}}),
                 {{"podIPs", json::array({{{"ip", "not-an-ip"}}, {{"ip", "fd00::1"}}})}}),
      // Without any container identifier a pod is not stored, not even by address.
      KubeletPod("pending", json::array({{{"name", "c"}, {"containerID", ""}}}), {{"podIP", "10.0.0.7"}}),
  }));
  auto pr = NewProvider(k);
  auto& p = *pr.p;

  // The cache is empty, so this miss fetches the document and stores all its pods, not just the
  // one asked for. The sidecar has an empty identifier and is therefore missing from the map.
  auto web = p.Lookup({.container_id = "abc"});
  ASSERT_TRUE(web);
  EXPECT_EQ(web->name, "web");
  EXPECT_EQ(web->namespace_name, "ns");
  EXPECT_EQ(web->labels.at("app"), "web");
  EXPECT_EQ(web->annotations.at("a"), "1");
  EXPECT_EQ(web->container_id_to_name_map, (std::map<std::string, std::string>{{"abc", "app"}}));

  struct Case {
    SourceKey key;
    const char* pod;  // nullptr: not found
  } cases[] = {
      {{.source_addr = IP("10.0.0.5")}, "web"},  // podIPs wins over podIP
      {{.source_addr = IP("10.0.0.9")}, "old"},  // podIP only when podIPs is absent
      {{.source_addr = IP("fd00::1")}, "v6"},    // entries that do not parse are skipped
      {{.source_addr = IP("10.0.0.7")}, nullptr},
      {{.container_id = "def"}, "old"},
      {{.container_id = ""}, nullptr},
      // A container identifier is looked up alone, even when it misses and the address is known.
      {{.container_id = "unknown", .source_addr = IP("10.0.0.5")}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = p.Lookup(c.key);
    if (c.pod == nullptr) {
      EXPECT_FALSE(got) << got->name;
    } else {
      ASSERT_TRUE(got) << c.pod;
      EXPECT_EQ(got->name, c.pod);
    }
  }
  // The misses above add nothing to this count, since ForEach passes over entries that have no
  // pod.
  size_t entries = 0;
  p.ForEach([&](std::string_view, auto, std::string_view, std::string_view, const auto&, const auto&, const auto&) {
    ++entries;
  });
  EXPECT_EQ(entries, 6u);  // abc, def, v6id and the addresses 10.0.0.5, 10.0.0.9, fd00::1
}

// Eight threads ask for the same unknown key at once. Without sharing, each could send its own
// request; the slow answer makes them overlap.
TEST(KubeletPodMetaProviderTest, ConcurrentMissesShareRequests) {
  FakeKubelet k;
  auto pr = NewProvider(k);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_FALSE(pr.p->Lookup({.container_id = "nope"})); });
  for (auto& t : threads) t.join();
  // The misses that looked before the first request began share it; those that looked while it ran share a second.
  const int requests = k.requests.load();
  EXPECT_LE(requests, 2);
  // The key is now known absent: no request until it expires.
  EXPECT_FALSE(pr.p->Lookup({.container_id = "nope"}));
  // Keys not found are remembered for 10 s, far longer than this test runs, so the repeated lookup
  // must leave the counter as it was.
  EXPECT_EQ(k.requests.load(), requests);
}

TEST(KubeletPodMetaProviderTest, ChangedLabelReplacesEveryContainerOfThePod) {
  FakeKubelet k;
  auto containers = json::array(
      {{{"name", "a"}, {"containerID", "containerd://c1"}}, {{"name", "b"}, {"containerID", "containerd://c2"}}});
  k.Set(json::array({KubeletPod("web", containers)}));
  auto pr = NewProvider(k);
  // Loads the pod and keeps the old metadata, to be compared after the change.
  auto before = pr.p->Lookup({.container_id = "c1"});
  ASSERT_TRUE(before);
  // Same name and containers, but the label app goes from "web" to "v2", which is enough for the
  // pod to count as changed.
  k.Set(json::array({KubeletPod("web", containers, json::object(), {{"app", "v2"}})}));
  // A lookup of c1 would be answered from the cache with the old label, so a refresh has to be
  // forced. Start runs one before it returns, and Stop leaves the entries in place for the lookups
  // below.
  pr.p->Start();  // its first refresh runs now
  pr.p->Stop();
  for (const char* id : {"c1", "c2"}) {
    auto after = pr.p->Lookup({.container_id = id});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->labels.at("app"), "v2");
  }
  EXPECT_EQ(before->labels.at("app"), "web");  // what a caller holds never changes
}

TEST(KubeletPodMetaProviderTest, FailuresAreCountedAndLeaveTheCache) {
  FakeKubelet k;
  k.Set(json::array({KubeletPod("web", json::array({{{"name", "a"}, {"containerID", "containerd://c1"}}}))}));
  auto pr = NewProvider(k);
  // Request one succeeds and puts c1 in the cache.
  ASSERT_TRUE(pr.p->Lookup({.container_id = "c1"}));
  // From here the fake answers 500. The lookup of c9 misses and sends request two, which fails; c1
  // is then found without a request. That makes 2 requests and 1 error.
  k.status = 500;
  EXPECT_FALSE(pr.p->Lookup({.container_id = "c9"}));
  EXPECT_TRUE(pr.p->Lookup({.container_id = "c1"}));
  EXPECT_EQ(pr.scope.Counter("kubelet_requests").Value(), 2);
  EXPECT_EQ(pr.scope.Counter("kubelet_errors").Value(), 1);
}

TEST(KubeletPodMetaProviderTest, KeysAndOptions) {
  // The function returns an Error, so false means the key was accepted.
  EXPECT_FALSE(ValidatePodMetadataKey("name"));
  EXPECT_FALSE(ValidatePodMetadataKey("namespace"));
  EXPECT_EQ(ValidatePodMetadataKey("labels").Message(), "invalid key: key=labels, valid_keys=[name namespace]");
  KubeletPodMetadata m{.name = "p", .namespace_name = "ns"};
  EXPECT_EQ(m.MetadataKey("namespace"), (std::pair<std::string_view, bool>{"ns", true}));
  EXPECT_EQ(m.MetadataKey("uid"), (std::pair<std::string_view, bool>{"", false}));

  // No request is sent with this client: both New calls below fail on their options, so the host
  // in the URL is never contacted.
  auto http = HTTPClient::New({});
  ASSERT_TRUE(http);
  auto no_logger = KubeletPodMetaProvider::New(*http, "https://x/pods", log::Logger(), {}, {});
  ASSERT_FALSE(no_logger);
  EXPECT_EQ(no_logger.error().Message(), "logger is required");
  KubeletPodMetaProviderOptions negative;
  // Zero would be replaced by the 10 s default; a negative value is passed on and reaches the
  // cache's check.
  negative.refresh_interval = std::chrono::seconds(-1);
  auto bad = KubeletPodMetaProvider::New(*http, "https://x/pods", TestLogger(), {}, negative);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "refresh interval must be > 0");
}

// Creating the client sends nothing, so the test can examine the options it was built with. The
// empty configuration comes first and must give verification, the service-account CA and the
// default token file.
TEST(KubeletPodMetaProviderTest, PodsEndpointClientVerifiesUnlessToldNotTo) {
  config::GraphiteKubernetesPodMetaAttributesConfiguration cfg;
  auto verified = PodsEndpointHTTPClient(cfg, "ua");
  ASSERT_TRUE(verified);
  EXPECT_FALSE((*verified)->options().tls.insecure_skip_verify);
  EXPECT_EQ((*verified)->options().tls.ca_file, kServiceAccountCAFile);
  EXPECT_EQ((*verified)->options().token->path(), kServiceAccountTokenFile);
  // Skipping verification takes an explicit true. The token file is changed as well, to show that
  // a configured path replaces the default.
  cfg.kubelet_node_tls_insecure_skip_verify = true;
  cfg.kubelet_node_bearer_token_file = "/tmp/token";
  auto insecure = PodsEndpointHTTPClient(cfg, "ua");
  ASSERT_TRUE(insecure);
  EXPECT_TRUE((*insecure)->options().tls.insecure_skip_verify);
  EXPECT_EQ((*insecure)->options().token->path(), "/tmp/token");
}

}  // namespace
}  // namespace quorv::kube

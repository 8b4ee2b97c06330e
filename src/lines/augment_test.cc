/*
 * Checks KubeAugmenter against a fake kubelet that serves one pod: how a raw container field
 * becomes an identifier, which labels a container or address yields and in what order, when cached
 * lists are dropped, and which metadata keys are refused. Apart from the refusal test, the tests
 * go through a Fixture that joins the fake kubelet, a pod metadata provider and the augmenter.
 * Provider and augmenter take the same scope and logger, so counters and captured messages can be
 * read back after a lookup.
 */
#include "lines/augment.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/instrument/scope/scope.h"
#include "core/instrument/testing/capturing_logger.h"
#include "core/kube/http_client.h"
#include "lines/testing/fake_kubelet.h"

namespace quorv::lines {
namespace {

using nlohmann::json;

// Exactly 64 bytes, the length at which a bare item counts as an identifier; the 63-byte string in
// the cases below misses it by one.
const std::string kContainer64(64, 'a');

// tags/app holds a JSON object whose entries become labels, tags/broken is present but does not
// parse, and owner is copied as it stands. The container name app completes the key
// tags/%%container_name%%, so that annotation is reached only when the container is known.
json Pods() {
  return json::array({testing::WebPod(
      {{"app.kubernetes.io/name", "web"}, {"tier", "front"}},
      {{"owner", "team a"}, {"tags/app", R"({"cost-center":"42","env":"prod"})"}, {"tags/broken", "not json"}})});
}

// The augmenter is given a pointer to parser_config, so a Fixture has to stay where it was built
// while its augmenter is in use.
struct Fixture {
  explicit Fixture(PodMetaAttributesOptions pod = {}, NodeMetaAttributesOptions node = {},
                   InodeResolverFn inodes = nullptr, ParserConfig cfg = DogStatsDParserConfig())
      : parser_config(std::move(cfg)) {
    // The default member initialisers have already run when this body starts, so the kubelet,
    // logger and scope are ready here.
    auto p = kube::KubeletPodMetaProvider::New(kubelet.Client(), kubelet.PodsURL(), logger, scope, {});
    EXPECT_TRUE(p) << p.error().Message();
    provider = std::move(*p);
    if (pod.enabled) pod.pod_meta_provider = provider.get();
    KubeAugmenterOptions o{&parser_config, std::move(pod), std::move(node), std::move(inodes), logger, scope};
    auto a = KubeAugmenter::New(std::move(o));
    EXPECT_TRUE(a) << a.error().Message();
    // A refused configuration leaves augmenter null; the EXPECT_TRUE above records the failure but
    // lets the constructor go on.
    if (a) augmenter = std::move(*a);
  }
  // Both kinds of inode failure share this counter, so the test compares values before and after a
  // call and uses Logged to tell the two apart.
  int64_t Warnings() const {
    return scope.SubScope("graphite_processor")
        .Tagged({{"error_type", "container_id_lookup_failed"}})
        .Counter("sample_warning")
        .Value();
  }
  int64_t Missing() const {
    return scope.SubScope("graphite_processor")
        .Counter("pod_meta_attribution_metadata_lookup_add_metric_label_not_found")
        .Value();
  }
  bool Logged(std::string_view m) const {
    for (const auto& e : log_core->Entries()) {
      if (e.message == m) return true;
    }
    return false;
  }

  testing::FakeKubelet kubelet{Pods()};
  ParserConfig parser_config;
  std::shared_ptr<instrument::testing::CapturingCore> log_core = std::make_shared<instrument::testing::CapturingCore>();
  log::Logger logger{log_core};
  instrument::scope::Scope scope = instrument::scope::NewRootScope({}, {}).first;
  // Declared before augmenter and so destroyed after it: the provider must outlive the augmenter
  // that points to it.
  std::unique_ptr<kube::KubeletPodMetaProvider> provider;
  std::unique_ptr<KubeAugmenter> augmenter;
};

// Copies names and values out, since the augmenter's list is only good until its next lookup. Null
// and an empty list both come back empty, so a test that cares about the difference looks at the
// pointer itself.
std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<labels::Label>* ls) {
  std::vector<std::pair<std::string, std::string>> out;
  if (ls == nullptr) return out;
  for (const auto& l : *ls) out.emplace_back(l.name, l.value);
  return out;
}

// A later recognised item replaces an earlier one; an inode resolves only through the resolver.
TEST(KubeAugmenterTest, ContainerFieldItems) {
  // Pod augmentation is off, so there is no identifier cache and each call works through the items
  // anew.
  Fixture f({}, {}, [](uint64_t inode) -> std::optional<std::string> {
    if (inode == 42) return "from-inode";
    return std::nullopt;
  });
  struct Case {
    std::string raw;
    std::optional<std::string> want;
    int64_t warnings;
  };
  // In the first case in-42 yields from-inode, which abc then replaces. An inode that is not a
  // number (in-12x, in-) or that the resolver does not know (in-7) adds one warning, while an
  // unrecognised item or an empty ci- adds none.
  const std::vector<Case> cases = {
      {"in-42,ci-abc", "abc", 0},
      {"ci-abc,in-42", "from-inode", 0},
      {"ci-abc,in-7", "abc", 1},  // the inode is unknown: the earlier item stands
      {"cid-def", "def", 0},
      {kContainer64, kContainer64, 0},
      {std::string(63, 'a'), std::nullopt, 0},
      {"in-12x", std::nullopt, 1},
      {"in-", std::nullopt, 1},
      {"other,ci-", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const int64_t before = f.Warnings();
    auto got = f.augmenter->ResolveContainerID(c.raw);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.raw;
    EXPECT_EQ(f.Warnings() - before, c.warnings) << c.raw;
  }
  EXPECT_TRUE(f.Logged("unable to parse container id inode number"));
  EXPECT_TRUE(f.Logged("container inode lookup failed"));
  EXPECT_FALSE(f.augmenter->ResolveContainerID(""));
}

TEST(KubeAugmenterTest, PodAndNodeLabelsByContainerOrAddress) {
  PodMetaAttributesOptions pod;
  pod.enabled = true;
  pod.metadata = {{"name", "pod.name"}, {"namespace", "pod_namespace"}};
  pod.labels = {{"app.kubernetes.io/name", "app"}, {"absent", "never"}};
  pod.annotations = {{"owner", "owner"}};
  // tags/none is not on the pod, yet the missing counter checked below stays at 1: an absent
  // extraction key does not add to it.
  pod.extract_labels_from_annotations = {"tags/%%container_name%%", "tags/broken", "tags/none"};
  NodeMetaAttributesOptions node;
  node.enabled = true;
  node.node_metadata = {"node-7", {{"zone", "z1"}}, {}};
  node.metadata = {{"name", "node"}};
  node.labels = {{"zone", "zone"}};
  Fixture f(pod, node);
  ASSERT_FALSE(f.augmenter->Start());

  const auto* by_container = f.augmenter->AugmentLabelsForContainer("abc", std::nullopt);
  // The comparison is ordered: pod metadata, pod labels, pod annotations, node metadata, node
  // labels, then the entries extracted from JSON. Names arrive sanitised, so pod.name is expected
  // as pod_name and cost-center as cost_center.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"pod_name", "web-1"}, {"pod_namespace", "shop"}, {"app", "web"},  {"owner", "team a"}, {"node", "node-7"},
      {"zone", "z1"},        {"cost_center", "42"},     {"env", "prod"},
  };
  EXPECT_EQ(Pairs(by_container), want);
  // "absent" is missing; the broken annotation only logs.
  EXPECT_EQ(f.Missing(), 1);
  EXPECT_TRUE(f.Logged("error parsing annotation value for tag extraction from annotations"));

  // No container: the sender's address finds the pod. Without a container name the placeholder stays.
  auto ip = boost::asio::ip::make_address("10.1.2.3");
  auto by_addr = Pairs(f.augmenter->AugmentLabelsForContainer("", ip));
  // The eight pairs above less cost_center and env, which need the container name. ASSERT ends the
  // test on a wrong size, before by_addr[0] is read.
  ASSERT_EQ(by_addr.size(), 6u);
  EXPECT_EQ(by_addr[0], std::make_pair(std::string("pod_name"), std::string("web-1")));
  // A container of no pod is not found, and neither is an unknown address.
  EXPECT_EQ(f.augmenter->AugmentLabelsForContainer("nope", std::nullopt), nullptr);
  EXPECT_EQ(f.augmenter->AugmentLabelsForContainer("", boost::asio::ip::make_address("10.9.9.9")), nullptr);
  f.augmenter->Stop();
}

TEST(KubeAugmenterTest, PodWithNoneOfTheEntriesIsFoundEmpty) {
  PodMetaAttributesOptions pod;
  pod.enabled = true;
  pod.labels = {{"missing", "m"}};
  Fixture f(pod);
  // Start has not been called here, so the lookup alone has to obtain the pod.
  const auto* got = f.augmenter->AugmentLabelsForContainer("abc", std::nullopt);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(f.Missing(), 1);
}

// The cached lists are emptied at the first lookup after a batch ends more than 2000 ms after the last emptying.
TEST(KubeAugmenterTest, CacheIsEmptiedAfterTwoSeconds) {
  PodMetaAttributesOptions pod;
  pod.enabled = true;
  pod.labels = {{"tier", "tier"}};
  Fixture f(pod);
  ASSERT_NE(f.augmenter->AugmentLabelsForContainer("abc", std::nullopt), nullptr);
  // The next two calls are measured from this one: 12'000 is 2000 ms later, and 12'001 is the
  // first to exceed the limit.
  f.augmenter->MaybeResetCache(10'000);
  f.augmenter->MaybeResetCache(12'000);  // exactly 2000 ms: kept
  (void)f.augmenter->AugmentLabelsForContainer("", boost::asio::ip::make_address("10.1.2.3"));
  // One pod but two entries, because the key joins container identifier and address: one for abc
  // without an address, one for the address without a container.
  EXPECT_EQ(f.augmenter->CacheSizeForTesting(), 2u);
  f.augmenter->MaybeResetCache(12'001);
  EXPECT_EQ(f.augmenter->CacheSizeForTesting(), 2u);  // in use until the next lookup
  ASSERT_NE(f.augmenter->AugmentLabelsForContainer("abc", std::nullopt), nullptr);
  // The pending emptying removed both entries, and the lookup then rebuilt only the one for abc.
  EXPECT_EQ(f.augmenter->CacheSizeForTesting(), 1u);
}

// Builds its parts by hand because the Fixture expects New to succeed.
TEST(KubeAugmenterTest, RefusesUnknownMetadataKeys) {
  testing::FakeKubelet kubelet{Pods()};
  ParserConfig cfg = DogStatsDParserConfig();
  PodMetaAttributesOptions pod;
  pod.enabled = true;
  pod.metadata = {{"uid", "x"}};
  auto p = kube::KubeletPodMetaProvider::New(kubelet.Client(), kubelet.PodsURL(),
                                             log::Logger(std::make_shared<instrument::testing::CapturingCore>()),
                                             instrument::scope::Scope(), {});
  ASSERT_TRUE(p);
  pod.pod_meta_provider = p->get();
  auto a = KubeAugmenter::New({&cfg, pod, {}, nullptr, log::Nop(), {}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "invalid key: key=uid, valid_keys=[name namespace]");
  NodeMetaAttributesOptions node;
  // node.enabled is still false, so the node's keys are checked even when node augmentation is
  // off.
  node.metadata = {{"namespace", "x"}};
  // Emptied so that the pod section passes and the refusal comes from the node section.
  pod.metadata = {};
  a = KubeAugmenter::New({&cfg, pod, node, nullptr, log::Nop(), {}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "invalid key: key=namespace, valid_keys=[name]");
}

}  // namespace
}  // namespace quorv::lines

/*
 * Checks which kubelet jobs are generated, how they connect, and what the cAdvisor relabel rules
 * do to a series. The generator tests build options through one helper and look at the returned
 * jobs. The rule tests call the rule builder directly and run its output through the real relabel
 * processor, so they cover the effect on labels as well as the text of the rules.
 */
#include "discovery/kubernetes/kubelet_jobs.h"

#include <gtest/gtest.h>

#include "base/labels/labels.h"
#include "scrape/relabel/processor.h"
#include "scrape/relabel/regex_cache.h"

namespace quorv::discovery::kubernetes {
namespace {

// Counts calls to both methods together, so a test can tell how often a pass asked for pod data.
class FakePodInfo final : public PodInfo {
 public:
  PodLabelsMap labels;
  PodAnnotationsMap annotations;
  int calls = 0;
  PodAnnotationsMap PodAnnotations() override {
    ++calls;
    return annotations;
  }
  PodLabelsMap PodLabels() override {
    ++calls;
    return labels;
  }
};

std::vector<std::string> Names(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.name);
  return out;
}

KubeletGeneratorOptions Opts(config::KubeletConfiguration c, PodInfo* info = nullptr) {
  c.port = 10250;
  return {.node_name = "node-1",
          .internal_ip = "10.1.2.3",
          .pod_info = info,
          .config = std::move(c),
          .ca_file = "/sa/ca.crt"};
}

TEST(KubeletGeneratorTest, SwitchesChooseTheJobs) {
  struct Case {
    config::KubeletConfiguration cfg;
    std::vector<std::string> want;
  };
  // The general switch turns on kubelet and cadvisor but not probes, which has its own. The order
  // of the names is checked too.
  const Case cases[] = {
      {{.enabled = true}, {"kubelet", "cadvisor"}},
      {{.probes_metrics_enabled = true}, {"probes"}},
      {{.kubelet_metrics_enabled = true}, {"kubelet"}},
      {{.cadvisor_metrics_enabled = true, .probes_metrics_enabled = true}, {"cadvisor", "probes"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto [jobs, err] = NewKubeletGenerator(Opts(c.cfg))->Generate();
    ASSERT_FALSE(err);
    EXPECT_EQ(Names(jobs), c.want);
  }
}

TEST(KubeletGeneratorTest, JobsScrapeTheKubeletOverVerifiedHTTPS) {
  auto cfg =
      config::KubeletConfiguration{.enabled = true, .bearer_token_file = "/sa/token", .probes_metrics_enabled = true};
  auto [jobs, err] = NewKubeletGenerator(Opts(cfg))->Generate();
  ASSERT_EQ(jobs.size(), 3u);
  const std::map<std::string, std::string> paths = {
      {"kubelet", "/metrics"}, {"cadvisor", "/metrics/cadvisor"}, {"probes", "/metrics/probes"}};
  for (const Job& j : jobs) {
    SCOPED_TRACE(j.name);
    EXPECT_EQ(j.options.path, paths.at(j.name));
    EXPECT_EQ(j.options.scheme, "https");
    EXPECT_EQ(j.config_rule.rationale, j.name);
    EXPECT_EQ(j.process_options.debug_log, j.name == "cadvisor");
    ASSERT_EQ(j.targets.size(), 1u);
    EXPECT_EQ(j.targets[0].address, "10.1.2.3:10250");
    EXPECT_EQ(j.targets[0].instance_name, "node-1");
    // Generate sets no source type on these targets, so they keep the default.
    EXPECT_EQ(j.targets[0].source_type, TargetSourceType::kInvalid);
    ASSERT_TRUE(j.options.http_client_config);
    const auto& h = *j.options.http_client_config;
    EXPECT_EQ(h.bearer_token_file, "/sa/token");
    // The token goes only to a kubelet whose certificate the service account's CA signed.
    EXPECT_FALSE(h.tls_config.insecure_skip_verify);
    EXPECT_EQ(h.tls_config.ca_file, "/sa/ca.crt");
  }

  cfg.insecure_skip_verify = true;
  auto [insecure, err2] = NewKubeletGenerator(Opts(cfg))->Generate();
  EXPECT_TRUE(insecure[0].options.http_client_config->tls_config.insecure_skip_verify);
  // With verification off the CA file is left out, even though the options still name one.
  EXPECT_TRUE(insecure[0].options.http_client_config->tls_config.ca_file.empty());

  // Through the API server, its own client settings replace the kubelet's.
  auto opts = Opts(cfg);
  scrape::HTTPClientConfig api;
  api.tls_config.ca = "PEM";
  api.bearer_token_file = "/kube/token";
  // cfg still has its token file and insecure_skip_verify set, so the full comparison below would
  // fail if any of that leaked into the proxied settings.
  opts.through_api_server = api;
  auto [proxied, err3] = NewKubeletGenerator(opts)->Generate();
  EXPECT_EQ(*proxied[0].options.http_client_config, api);
}

TEST(KubeletGeneratorTest, IPv6AddressesGoInBrackets) {
  EXPECT_EQ(KubeletAddress("fd00::1", 10250), "[fd00::1]:10250");
  EXPECT_EQ(KubeletAddress("10.0.0.1", 4194), "10.0.0.1:4194");
}

// Applies the rules to a cAdvisor series of a pod and gives the labels it ends with.
std::map<std::string, std::string> Relabel(const std::vector<relabel::Config>& rules, const std::string& ns,
                                           const std::string& pod) {
  auto ls = labels::Labels::FromStrings("__name__", "container_cpu", "namespace", ns, "pod", pod);
  std::map<std::string, std::string> m;
  // An empty map stands for a series the rules dropped; at() on it would throw and fail the test.
  if (!relabel::NewProcessor()->Process(ls, rules)) return m;
  for (const auto& l : ls) m[std::string(l.name)] = std::string(l.value);
  return m;
}

TEST(KubeletRelabelRulesTest, PodLabelsAndAnnotationsLandOnTheirPodsSeries) {
  relabel::RegexCache cache;
  config::KubeletConfiguration cfg{.labels_to_augment = {"team", "app.kubernetes.io/name"},
                                   .annotations_to_augment = {"team", "cost"}};
  // Covers a name that needs sanitising, a pod with just an unlisted label, and a value that looks
  // like group references. Pod a/db has team both as a label and as an annotation.
  PodLabelsMap labels = {
      {{"b", "web"}, {{"app.kubernetes.io/name", "web"}, {"other", "x"}}},
      {{"a", "db"}, {{"team", "data"}}},
      {{"a", "none"}, {{"unrelated", "1"}}},
      {{"a", "dollar"}, {{"team", "$1-${x}"}}},
  };
  PodAnnotationsMap annotations = {
      {{"a", "db"}, {{"team", "zeta"}, {"cost", "12"}}},
  };
  auto rules = GenerateKubeletRelabelRules(labels, annotations, cfg, cache);
  ASSERT_TRUE(rules) << rules.error().Message();
  // Namespace a before b; within a pod by name, then value.
  std::vector<std::string> targets;
  for (const auto& r : *rules) targets.push_back(r.target_label + "=" + r.replacement);
  // The replacements are compared in escaped form: a dollar sign is doubled in the rule, so
  // "$1-${x}" appears as "$$1-$${x}" and turns back into the original when applied.
  EXPECT_EQ(targets, (std::vector<std::string>{"cost=12", "team=data", "team=zeta", "team=$$1-$${x}",
                                               "app_kubernetes_io_name=web"}));

  // Both team rules match this pod. They run in order, so zeta from the annotation overwrites data
  // from the label.
  EXPECT_EQ(Relabel(*rules, "a", "db"),
            (std::map<std::string, std::string>{
                {"__name__", "container_cpu"}, {"namespace", "a"}, {"pod", "db"}, {"cost", "12"}, {"team", "zeta"}}));
  EXPECT_EQ(Relabel(*rules, "b", "web").at("app_kubernetes_io_name"), "web");
  // A value is data: no group reference is expanded.
  EXPECT_EQ(Relabel(*rules, "a", "dollar").at("team"), "$1-${x}");
  // The pod's expression is literal: "a;db" does not match a pod named "dbx" nor one whose name holds a dot.
  EXPECT_EQ(Relabel(*rules, "a", "dbx").count("team"), 0u);
  // The three labels it started with: name, namespace and pod.
  EXPECT_EQ(Relabel(*rules, "a", "none").size(), 3u);
}

// One generator serves both passes while the pods change beneath it, so rules kept from the first
// pass would show up in the second.
TEST(KubeletRelabelRulesTest, TheCadvisorJobReadsPodsOnEveryPass) {
  FakePodInfo info;
  info.labels = {{{"ns", "p"}, {{"team", "t1"}}}};
  auto gen = NewKubeletGenerator(Opts({.labels_to_augment = {"team"}, .cadvisor_metrics_enabled = true}, &info));
  auto [first, e1] = gen->Generate();
  ASSERT_EQ(first[0].process_options.metric_relabel_configs.size(), 1u);
  info.labels.clear();
  auto [second, e2] = gen->Generate();
  EXPECT_TRUE(second[0].process_options.metric_relabel_configs.empty());
  // One call per pass: no annotations are configured, so PodAnnotations is not asked.
  EXPECT_EQ(info.calls, 2);
}

}  // namespace
}  // namespace quorv::discovery::kubernetes

/*
 * Builds the scrape jobs for one node's kubelet. The constructor settles what stays the same, the
 * address and the HTTP client settings, and Generate then picks the jobs by the configuration's
 * switches. For the cadvisor job it reads the current pod labels and annotations and has
 * GenerateKubeletRelabelRules turn them into relabel rules, so the result follows pod changes
 * without a new generator.
 */
#include "discovery/kubernetes/kubelet_jobs.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/labels/sanitize.h"
#include "discovery/kubernetes/common/common.h"
#include "scrape/relabel/regex_cache.h"

namespace quorv::discovery::kubernetes {
namespace {

class KubeletGenerator final : public JobGenerator {
 public:
  // Members are initialised in the order they are declared, and address_ is computed from opts_,
  // so opts_ has to stay declared first.
  explicit KubeletGenerator(KubeletGeneratorOptions opts)
      : opts_(std::move(opts)),
        address_(KubeletAddress(opts_.internal_ip, opts_.config.port)),
        regex_cache_(relabel::NewRegexCache()) {
    if (opts_.through_api_server) {
      // Takes the place of the whole client configuration: the kubelet's token file, CA and
      // insecure_skip_verify are then not looked at.
      http_cfg_ = *opts_.through_api_server;
    } else {
      http_cfg_.bearer_token_file = opts_.config.bearer_token_file;
      if (opts_.config.insecure_skip_verify) {
        http_cfg_.tls_config.insecure_skip_verify = true;
      } else {
        http_cfg_.tls_config.ca_file = opts_.ca_file;
      }
    }
  }

  std::pair<std::vector<Job>, Error> Generate() override {
    const auto& c = opts_.config;
    std::vector<Job> jobs;
    if (c.kubelet_metrics_enabled || c.enabled) jobs.push_back(MakeJob("kubelet", "/metrics", {}));
    if (c.cadvisor_metrics_enabled || c.enabled) {
      PodLabelsMap labels;
      PodAnnotationsMap annotations;
      // The pods are queried only if there are names to copy. Without a pod source the maps stay
      // empty and the job is made with no rules.
      if (opts_.pod_info && !c.labels_to_augment.empty()) labels = opts_.pod_info->PodLabels();
      if (opts_.pod_info && !c.annotations_to_augment.empty()) annotations = opts_.pod_info->PodAnnotations();
      auto rules = GenerateKubeletRelabelRules(labels, annotations, c, *regex_cache_);
      // A failure here gives up the whole pass: the kubelet job already built is dropped too.
      if (!rules) return {{}, rules.error()};
      Job job = MakeJob("cadvisor", "/metrics/cadvisor", std::move(*rules));
      job.process_options.debug_log = true;
      jobs.push_back(std::move(job));
    }
    if (c.probes_metrics_enabled) jobs.push_back(MakeJob("probes", "/metrics/probes", {}));
    return std::make_pair(std::move(jobs), Error());
  }

 private:
  Job MakeJob(const char* name, const char* path, std::vector<relabel::Config> metric_rules) const {
    Target t;
    t.address = address_;
    t.instance_name = opts_.node_name;
    JobOptions o;
    o.path = path;
    o.scheme = "https";
    o.http_client_config = http_cfg_;
    JobProcessOptions p;
    p.metric_relabel_configs = std::move(metric_rules);
    return NewJob({.name = name,
                   .targets = {std::move(t)},
                   .opts = std::move(o),
                   .proc_opts = std::move(p),
                   .config_rule = Config{.rationale = name}});
  }

  KubeletGeneratorOptions opts_;
  std::string address_;
  scrape::HTTPClientConfig http_cfg_;
  // One compiled expression per pod, kept across updates.
  std::unique_ptr<relabel::RegexCache> regex_cache_;
};

}  // namespace

std::string KubeletAddress(const std::string& internal_ip, int64_t port) {
  if (internal_ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", internal_ip, port);
  return fmt::format("{}:{}", internal_ip, port);
}

Result<std::vector<relabel::Config>> GenerateKubeletRelabelRules(const PodLabelsMap& labels,
                                                                 const PodAnnotationsMap& annotations,
                                                                 const config::KubeletConfiguration& cfg,
                                                                 relabel::RegexCache& cache) {
  // Ordered by namespace, then name: the map's own order.
  std::map<ObjectName, std::vector<std::pair<std::string, std::string>>> set;
  // A pod that has none of the configured names gets no entry in the set, and so neither a regex
  // nor a rule.
  auto collect = [&set](const auto& from, const std::vector<std::string>& names) {
    for (const auto& [pod, values] : from) {
      for (const std::string& name : names) {
        if (auto it = values.find(name); it != values.end())
          set[pod].emplace_back(labels::SanitizeLabelName(name), it->second);
      }
    }
  };
  collect(labels, cfg.labels_to_augment);
  collect(annotations, cfg.annotations_to_augment);

  std::vector<relabel::Config> rules;
  for (auto& [pod, pairs] : set) {
    // Makes the output independent of the configured order. It also decides clashes: rules run in
    // sequence, so when a label and an annotation yield the same name, the greater value is
    // applied last and stays.
    std::sort(pairs.begin(), pairs.end());
    // The text must have the form the rule compares: namespace, then pod, joined by the separator
    // set below. Change one and the other has to follow.
    auto regex = cache.ParseRegex(common::LiteralRegex(pod.namespace_name + ";" + pod.name));
    if (!regex) return Fail(regex.error());
    for (const auto& [name, value] : pairs) {
      relabel::Config r;
      r.action = relabel::Action::kReplace;
      r.source_labels = std::vector<std::string>{"namespace", "pod"};
      r.separator = ";";
      r.regex = *regex;
      r.target_label = name;
      // A pod's label value is data, never a group reference.
      r.replacement = common::LiteralReplacement(value);
      rules.push_back(std::move(r));
    }
  }
  return rules;
}

std::shared_ptr<JobGenerator> NewKubeletGenerator(KubeletGeneratorOptions opts) {
  return std::make_shared<KubeletGenerator>(std::move(opts));
}

}  // namespace quorv::discovery::kubernetes

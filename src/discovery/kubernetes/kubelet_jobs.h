#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "core/config/discovery_config.h"
#include "discovery/job.h"
#include "discovery/kubernetes/queues.h"
#include "discovery/scraper.h"
#include "scrape/http_client_config.h"

// The local node's kubelet jobs: the kubelet's own metrics, cAdvisor's container metrics (with chosen pod labels
// and annotations copied onto each container's series) and the probe metrics.
namespace quorv::discovery::kubernetes {

using PodLabelsMap = std::map<ObjectName, std::map<std::string, std::string>>;
using PodAnnotationsMap = std::map<ObjectName, std::map<std::string, std::string>>;

// The pods held now, for the cAdvisor rules. Implemented by the discovery processor.
class PodInfo {
 public:
  virtual ~PodInfo() = default;
  virtual PodAnnotationsMap PodAnnotations() = 0;
  virtual PodLabelsMap PodLabels() = 0;
};

struct KubeletGeneratorOptions {
  std::string node_name;
  std::string internal_ip;
  PodInfo* pod_info = nullptr;
  config::KubeletConfiguration config;
  // What the kubelet's certificate is checked against unless `insecureSkipVerify`: the service account's CA.
  std::string ca_file;
  // Out of the cluster the jobs go through the API server's node proxy: its client settings (CA, credentials)
  // replace the kubelet's.
  std::optional<scrape::HTTPClientConfig> through_api_server;
};

// The kubelet's "host:port": the internal address and the port, an IPv6 address in brackets.
std::string KubeletAddress(const std::string& internal_ip, int64_t port);

// The cAdvisor job's metric relabel rules: per pod (sorted by namespace, then name) one rule per configured label
// or annotation it has (sorted by sanitised name, then value), matching its "namespace;pod" and setting the label
// to the value, taken literally.
Result<std::vector<relabel::Config>> GenerateKubeletRelabelRules(const PodLabelsMap& labels,
                                                                 const PodAnnotationsMap& annotations,
                                                                 const config::KubeletConfiguration& cfg,
                                                                 relabel::RegexCache& cache);

// The jobs "kubelet" (`enabled` or `kubeletMetricsEnabled`), "cadvisor" (`enabled` or `cadvisorMetricsEnabled`)
// and "probes" (`probesMetricsEnabled`), each with one https target: the kubelet, instance the node name.
std::shared_ptr<JobGenerator> NewKubeletGenerator(KubeletGeneratorOptions opts);

}  // namespace quorv::discovery::kubernetes

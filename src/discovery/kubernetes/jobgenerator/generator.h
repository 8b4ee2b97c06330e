#pragma once

#include <absl/container/flat_hash_map.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "core/config/configuration.h"
#include "core/config/discovery_config.h"
#include "core/config/scrape_config.h"
#include "core/env/env.h"
#include "core/instrument/options.h"
#include "discovery/job.h"
#include "discovery/kubernetes/endpoints/deployed_slice.h"
#include "discovery/kubernetes/matching/matcher.h"
#include "discovery/kubernetes/pods/deployed_pod.h"
#include "discovery/kubernetes/service/deployed_service.h"
#include "discovery/kubernetes/servicemonitor/servicemonitor.h"
#include "scrape/relabel/regex_cache.h"

// The Kubernetes job generator: from one snapshot of pods, services, endpoint slices and the deployed
// ServiceMonitors, the complete set of scrape jobs with their targets.
namespace quorv::discovery::kubernetes::jobgenerator {

inline constexpr size_t kInitScrapeTargetsCapacity = 16;

class GeneratorMetricsRecorder {
 public:
  virtual ~GeneratorMetricsRecorder() = default;
  // The number of static job configurations left out because a ServiceMonitor job has their name.
  virtual void UpdateConflictingJobConfigurationsError(double count) = 0;
};

struct GeneratorOptions {
  const config::Configuration* config = nullptr;       // optional: defaults only
  relabel::RegexCache* relabel_regex_cache = nullptr;  // none: a cache of the generator's own
  std::optional<instrument::Options> instrument_opts;
  config::PodMatchingStrategy pod_matching_strategy;
  std::vector<config::JobConfiguration> static_job_configurations;
  std::shared_ptr<matching::Matcher> matcher;
  std::string annotations_prefix;
  bool annotations_restricted_mode = false;
  env::EnvVarLoaderFn var_loader_fn;        // none: the process environment
  std::optional<bool> allow_skip_pod_info;  // absent: true
  std::shared_ptr<GeneratorMetricsRecorder> metrics_recorder;
  std::optional<log::Logger> logger;
  std::optional<config::KubernetesDiscoveryConfiguration> kubernetes_config;

  // Without config: "requires annotationsPrefix if config not provided", "requires kubernetesConfig if config not
  // provided"; then "requires logger".
  Result<void> Validate() const;
};

struct GeneratorSnapshots {
  const servicemonitor::DeployedServiceMonitors* service_monitors = nullptr;  // none: ServiceMonitors disabled
  absl::flat_hash_map<std::string, pods::DeployedPodPtr> pods_snapshot;       // by "namespace/name"
  absl::flat_hash_map<std::string, service::DeployedServicePtr> services_snapshot;
  absl::flat_hash_map<std::string, endpoints::DeployedEndpointSlicePtr> endpoint_slices_snapshot;
};

struct GenerateJobsResult {
  std::vector<Job> scrape_jobs;
  std::vector<config::JobConfiguration> all_job_configurations;

  // {"ScrapeJobs":[...],"AllJobConfigurations":[...]}, secrets written as "<secret>".
  Result<std::string> MarshalJSON() const;
};

class JobGenerator {
 public:
  static Result<std::unique_ptr<JobGenerator>> New(GeneratorOptions opts);
  ~JobGenerator();

  // One pass; never fails. Not safe to run twice at once (scratch state).
  GenerateJobsResult GenerateJobs(const GeneratorSnapshots& snapshots);

  const std::vector<config::JobConfiguration>& StaticJobConfigurations() const;

  struct State;

 private:
  explicit JobGenerator(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Meta label ("__meta_kubernetes_pod_annotation_<n>", "__meta_kubernetes_pod_label_<n>") to the target label it
// is copied to, from `metadataConfig`.
std::map<std::string, std::string> GetLabelsToKeepFromConfig(const config::KubernetesDiscoveryConfiguration& c);

}  // namespace quorv::discovery::kubernetes::jobgenerator

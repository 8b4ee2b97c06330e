#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "base/maps/snapshot_map.h"
#include "core/config/discovery_config.h"
#include "core/config/kube_selector.h"
#include "core/config/kubernetes_config.h"
#include "core/config/scrape_config.h"
#include "core/context.h"
#include "core/env/env.h"
#include "core/instrument/options.h"
#include "core/kube/secrets_reader.h"
#include "discovery/kubernetes/endpoints/deployed_slice.h"
#include "discovery/kubernetes/gatherer.h"
#include "discovery/kubernetes/handlers.h"
#include "discovery/kubernetes/jobgenerator/generator.h"
#include "discovery/kubernetes/kubelet_jobs.h"
#include "discovery/kubernetes/pods/deployed_pod.h"
#include "discovery/kubernetes/queues.h"
#include "discovery/kubernetes/service/deployed_service.h"
#include "discovery/kubernetes/servicemonitor/servicemonitor.h"
#include "discovery/scraper.h"
#include "scrape/relabel/regex_cache.h"

// The discovery processor: where the gatherers' object changes meet job generation. Changes wait in coalescing
// queues; one loop applies them once per debounce window, starts or stops the conditional gatherers, generates
// the jobs and hands them to the Kubernetes-discovery scraper.
namespace quorv::discovery::kubernetes {

using jobgenerator::GenerateJobsResult;
using jobgenerator::GeneratorSnapshots;

struct ProcessorOptions {
  static constexpr std::chrono::seconds kDefaultBatchUpdatesForDuration{5};

  Scraper* scraper = nullptr;  // required
  std::vector<config::JobConfiguration> job_configs;
  std::optional<instrument::Options> instrument_options;  // required
  std::optional<instrument::Options> extended_options;    // required
  std::string annotations_prefix;
  bool annotations_restricted_mode = false;
  env::EnvVarLoaderFn env_var_loader_fn;  // required
  bool allow_skip_pod_info = false;
  config::PodMatchingStrategy pod_matching_strategy;
  relabel::RegexCache* relabel_regex_cache = nullptr;  // required
  config::KubernetesDiscoveryConfiguration kubernetes_config;
  config::ServiceMonitorConfiguration service_monitor_config;
  std::shared_ptr<kube::SecretsReader> kube_secrets_reader;  // required when ServiceMonitors are enabled
  std::function<void()> test_jobs_computed_callback;         // after every successful hand-over
  // The debounce window; below 1 ns, 5 s.
  std::chrono::nanoseconds batch_updates_for_duration{0};
  // Tests: generates in place of the job generator.
  std::function<GenerateJobsResult(const GeneratorSnapshots&)> test_generate_jobs;

  // In order: "scraper is required", "instrument options is required", "extended instrument options are required",
  // "relabel regex cache is required", "env var loader fn is required", the pod matching strategy's own check,
  // "kube secrets reader is required when ServiceMonitors are enabled", then each metadataConfig entry.
  Result<void> Validate() const;
};

// A label selector as parsed from its text, matched against a label map.
class PodLabelSelector {
 public:
  static Result<PodLabelSelector> Parse(std::string_view text);
  bool Matches(const std::map<std::string, std::string>& labels) const;

 private:
  std::vector<config::LabelRequirement> requirements_;
};

class Processor final : public K8sResourceSink, public PodInfo {
 public:
  static Result<std::unique_ptr<Processor>> New(ProcessorOptions opts);
  ~Processor() override;
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Starts the loop once; later calls, also after Close, do nothing.
  void Start();
  // Ends the loop: a pass under way finishes first, changes still queued are not applied.
  void Close();
  // A gatherer the loop starts while a pod of the main gatherer matches selector, and stops when none does.
  void AddConditionalGatherer(std::unique_ptr<Gatherer> gatherer, PodLabelSelector selector);

  // K8sResourceSink: the latest state of each object is queued, and the loop woken without waiting.
  void EndpointSliceDeleted(const std::string& namespace_name, const std::string& name) override;
  void EndpointSliceUpdated(const kube::Object& slice) override;
  void PodDeleted(const std::string& namespace_name, const std::string& name) override;
  // A pod without an IP is ignored.
  void PodUpdated(const kube::Object& pod, int gatherer_id) override;
  void ServiceDeleted(const std::string& namespace_name, const std::string& name) override;
  void ServiceMonitorDeleted(const std::string& namespace_name, const std::string& name) override;
  void ServiceMonitorUpdated(const kube::Object& service_monitor) override;
  void ServiceUpdated(const kube::Object& service) override;

  // PodInfo: every pod held now.
  PodAnnotationsMap PodAnnotations() override;
  PodLabelsMap PodLabels() override;

  // What the debug pages show: the objects held, and the result of the last generation handed over.
  std::vector<kube::Object> EndpointSlices() const;
  GenerateJobsResult LastGenerateJobsResult() const;
  std::vector<kube::Object> Pods() const;
  std::vector<kube::Object> ServiceMonitors() const;
  std::vector<kube::Object> Services() const;

  // One pass as the loop runs it after its window: apply the queued changes, move the conditional gatherers,
  // generate and hand over. For tests that drive passes themselves (without Start).
  void RunPass();

 private:
  class MetricsRecorder;
  struct ConditionalGatherer {
    std::unique_ptr<Gatherer> gatherer;
    PodLabelSelector selector;
  };

  explicit Processor(ProcessorOptions opts);
  Result<void> Init();
  void Signal();
  void Loop();
  void UpdateSnapshots();
  void ActivateConditionalGatherers();
  void GenerateJobs();

  ProcessorOptions opts_;
  log::Logger logger_;
  std::vector<instrument::scope::Gauge> targets_active_;  // by source type
  std::shared_ptr<MetricsRecorder> recorder_;
  std::unique_ptr<servicemonitor::DeployedServiceMonitors> service_monitors_;
  std::unique_ptr<jobgenerator::JobGenerator> job_generator_;

  absl::Mutex snapshot_update_mu_;
  maps::SnapshotMap<std::string, pods::DeployedPodPtr> pods_;
  maps::SnapshotMap<std::string, endpoints::DeployedEndpointSlicePtr> endpoint_slices_;
  maps::SnapshotMap<std::string, service::DeployedServicePtr> services_;

  mutable absl::Mutex jobs_result_mu_;
  GenerateJobsResult generate_jobs_result_ ABSL_GUARDED_BY(jobs_result_mu_);

  ProcessorUpdateQueue<nlohmann::json> pod_queue_;
  ProcessorUpdateQueue<nlohmann::json> endpoint_slice_queue_;
  ProcessorUpdateQueue<nlohmann::json> service_queue_;
  ProcessorUpdateQueue<nlohmann::json> service_monitor_queue_;

  absl::Mutex wake_mu_;
  bool token_ ABSL_GUARDED_BY(wake_mu_) = false;
  bool closed_ ABSL_GUARDED_BY(wake_mu_) = false;
  std::chrono::nanoseconds sleep_between_updates_;
  // Cancelled by Close: ends a conditional gatherer's wait for its informers too.
  core::Context bg_;
  std::atomic<bool> started_{false};
  std::thread loop_;

  absl::Mutex conditional_mu_;
  std::vector<std::shared_ptr<ConditionalGatherer>> conditional_gatherers_ ABSL_GUARDED_BY(conditional_mu_);
};

}  // namespace quorv::discovery::kubernetes

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/raw_yaml.h"

namespace quorv::config {

// How discovered pods are matched to scrape jobs.
struct PodMatchingStrategy {
  enum Value : int { kAll = 0, kAnnotationsFirst = 1, kServiceMonitorsFirst = 2, kServiceMonitorsOnly = 3 };
  Value value = kAll;

  // "" gives all; else "invalid PodMatchingStrategy '%s' valid types are: %s" with the quoted words.
  static Result<PodMatchingStrategy> Parse(std::string_view word);
  std::string_view String() const;  // "unknown" outside the list
  // "unrecognized PodMatchingStrategy: %v" for a number outside the list.
  Result<void> Validate() const;
  bool operator==(const PodMatchingStrategy&) const = default;
};

struct DiscoveryReportingConfiguration {
  std::optional<bool> enabled;
};

template <class V>
void Describe(V& v, DiscoveryReportingConfiguration& c) {
  v("enabled", c.enabled);
}

// `discovery.kubernetes.kubeletMonitoring`: the local node's kubelet, cAdvisor and probe jobs.
struct KubeletConfiguration {
  bool enabled = false;
  int64_t port = 0;
  std::string bearer_token_file;
  std::vector<std::string> labels_to_augment;
  std::vector<std::string> annotations_to_augment;
  bool kubelet_metrics_enabled = false;
  bool cadvisor_metrics_enabled = false;
  bool probes_metrics_enabled = false;
  // The kubelet's certificate is checked against the service account's CA unless this is true.
  bool insecure_skip_verify = false;

  // `enabled` together with `kubeletMetricsEnabled` or `cadvisorMetricsEnabled` fails with "should only set
  // kubletMonitoring.enabled or individual kubeletMonitoring.kubeletMetricsEnabled and
  // kubeletMonitoring.cadvisorMetricsEnabled flags".
  Result<void> Validate() const;
};

template <class V>
void Describe(V& v, KubeletConfiguration& c) {
  v("enabled", c.enabled);
  v("port", c.port);
  v("bearerTokenFile", c.bearer_token_file);
  v("labelsToAugment", c.labels_to_augment);
  v("annotationsToAugment", c.annotations_to_augment);
  v("kubeletMetricsEnabled", c.kubelet_metrics_enabled);
  v("cadvisorMetricsEnabled", c.cadvisor_metrics_enabled);
  v("probesMetricsEnabled", c.probes_metrics_enabled);
  v("insecureSkipVerify", c.insecure_skip_verify);
}

// Which pod annotations and labels discovery keeps as metadata.
struct MetadataConfiguration {
  std::string resource;
  std::vector<std::string> annotations_to_keep;
  std::vector<std::string> labels_to_keep;

  // "metadata config target must be \"pod\"" unless resource is exactly pod.
  Result<void> Validate() const;
};

template <class V>
void Describe(V& v, MetadataConfiguration& c) {
  v("resource", c.resource);
  v("annotationsToKeep", c.annotations_to_keep);
  v("labelsToKeep", c.labels_to_keep);
}

struct ActivationRuleConfiguration {
  std::string pod_label_selector;
};

template <class V>
void Describe(V& v, ActivationRuleConfiguration& c) {
  v("podLabelSelector", c.pod_label_selector);
}

// A further pod watch.
struct AdditionalPodMatchingConfiguration {
  std::string field_selector;
  std::string label_selector;
  std::optional<ActivationRuleConfiguration> activation_rule;

  // In order: "fieldSelector or labelSelector or both must be set"; "invalid pod matching fieldSelector: '%s'";
  // "invalid pod matching labelSelector: '%s'"; "podLabelSelector must be set in activationRule";
  // "invalid pod matching activationRule podLabelSelector: '%s'" (the parse failures around the parser's message).
  Result<void> Validate() const;
};

template <class V>
void Describe(V& v, AdditionalPodMatchingConfiguration& c) {
  v("fieldSelector", c.field_selector);
  v("labelSelector", c.label_selector);
  v("activationRule", c.activation_rule);
}

// The collector's own environment variables and files that pod annotations and ServiceMonitors may name as
// credentials (`discovery.kubernetes.allowedCredentialSources`); none unless listed. Files are compared by their
// exact path.
struct AllowedCredentialSourcesConfiguration {
  std::vector<std::string> env_vars;
  std::vector<std::string> files;
};

template <class V>
void Describe(V& v, AllowedCredentialSourcesConfiguration& c) {
  v("envVars", c.env_vars);
  v("files", c.files);
}

// `discovery.kubernetes`.
struct KubernetesDiscoveryConfiguration {
  static constexpr std::string_view kPodFieldSelectorPrefix = "spec.nodeName=";

  bool enabled = false;
  std::string pod_field_selector;
  std::string pod_label_selector;
  PodMatchingStrategy pod_matching_strategy;
  bool service_monitors_enabled = false;
  bool endpoints_discovery_enabled = false;
  bool kube_system_endpoints_discovery_enabled = false;
  DiscoveryReportingConfiguration reporting;  // retired
  KubeletConfiguration kubelet_monitoring;
  bool use_endpoint_slices = false;  // retired
  std::vector<MetadataConfiguration> metadata_config;
  std::vector<AdditionalPodMatchingConfiguration> additional_pod_matching;
  AllowedCredentialSourcesConfiguration allowed_credential_sources;

  // The pod watch's field selector: podFieldSelector once it parses ("invalid pod fieldSelector: '%s'" around the
  // parser's message), or "spec.nodeName=" followed by the node name (KUBERNETES_NODE_NAME) when it is empty.
  Result<std::string> PodFieldSelectorOrDefault(std::string_view kubernetes_node_name) const;
  // podLabelSelector once it parses ("invalid pod labelSelector: '%s'"), possibly empty.
  Result<std::string> PodLabelSelectorOrDefault() const;
  // Validate of every additionalPodMatching entry; the first failure as
  // "invalid kubernetes additionalPodMatching configuration at index %d: <message>".
  Result<void> ValidateAdditionalPodMatching() const;
};

template <class V>
void Describe(V& v, KubernetesDiscoveryConfiguration& c) {
  v("enabled", c.enabled);
  v("podFieldSelector", c.pod_field_selector);
  v("podLabelSelector", c.pod_label_selector);
  v("podMatchingStrategy", c.pod_matching_strategy);
  v("serviceMonitorsEnabled", c.service_monitors_enabled);
  v("endpointsDiscoveryEnabled", c.endpoints_discovery_enabled);
  v("kubeSystemEndpointsDiscoveryEnabled", c.kube_system_endpoints_discovery_enabled);
  v("reporting", c.reporting);
  v("kubeletMonitoring", c.kubelet_monitoring);
  v("useEndpointSlices", c.use_endpoint_slices);
  v("metadataConfig", c.metadata_config);
  v("additionalPodMatching", c.additional_pod_matching);
  v("allowedCredentialSources", c.allowed_credential_sources);
}

// `discovery.prometheus`: discovery from standard Prometheus scrape configurations.
struct PrometheusDiscoveryConfiguration {
  bool enabled = false;
  bool service_monitors_enabled = false;  // retired
  // Each entry as its YAML subtree; the Prometheus configuration format decodes and validates them.
  std::vector<RawYAML> scrape_configs;
};

template <class V>
void Describe(V& v, PrometheusDiscoveryConfiguration& c) {
  v("enabled", c.enabled);
  v("serviceMonitorsEnabled", c.service_monitors_enabled);
  v("scrape_configs", c.scrape_configs);
}

// `discovery`.
struct DiscoveryConfiguration {
  KubernetesDiscoveryConfiguration kubernetes;
  PrometheusDiscoveryConfiguration prometheus;
};

template <class V>
void Describe(V& v, DiscoveryConfiguration& c) {
  v("kubernetes", c.kubernetes);
  v("prometheus", c.prometheus);
}

}  // namespace quorv::config

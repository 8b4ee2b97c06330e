/*
 * Holds the settings of the `kubernetes`, `serviceMonitor` and `labels` sections and binds their
 * fields to configuration keys. Each struct has a Describe template that hands a visitor the key
 * and a reference to the field, and nested structs are handed over whole. Optional fields keep
 * "not given" apart from an explicit value, and the OrDefault methods turn them into the value to
 * use.
 */
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/labels/relabel_config.h"
#include "base/labels/selector_config.h"

namespace quorv::config {

using Duration = std::chrono::nanoseconds;

struct KubernetesClientConfiguration {
  bool out_of_cluster = false;  // reach the API server through a kubeconfig
};

// The struct is taken by non-const reference so that a visitor can fill the fields as well as read
// them. A field without a line here stays unknown to visitors.
template <class V>
void Describe(V& v, KubernetesClientConfiguration& c) {
  v("outOfCluster", c.out_of_cluster);
}

struct KubernetesProcessorConfiguration {
  std::string annotations_prefix;
  bool annotations_restricted_mode = false;
};

template <class V>
void Describe(V& v, KubernetesProcessorConfiguration& c) {
  v("annotationsPrefix", c.annotations_prefix);
  v("annotationsRestrictedMode", c.annotations_restricted_mode);
}

// `kubernetes`.
struct KubernetesConfiguration {
  KubernetesClientConfiguration client;
  KubernetesProcessorConfiguration processor;
};

template <class V>
void Describe(V& v, KubernetesConfiguration& c) {
  v("client", c.client);
  v("processor", c.processor);
}

// `serviceMonitor`.
struct ServiceMonitorConfiguration {
  // Serves as both the floor and the default.
  static constexpr Duration kMinConfigPushInterval = std::chrono::seconds(5);

  // Kept as given: a 1 s setting stays 1 s here and is raised only by ConfigPushIntervalOrDefault.
  std::optional<Duration> config_push_interval;
  std::vector<labels::Configuration> default_job_relabels;
  std::vector<labels::Configuration> default_metric_relabels;
  std::optional<labels::KubernetesSelectorConfiguration> service_monitor_selector;
  std::optional<bool> prometheus_fallback_job_label;
  // Unset means true, unlike the fallback job label above, so read it through
  // MatchAllNamespacesOrDefault; only an explicit false turns it off.
  std::optional<bool> default_match_services_from_all_namespaces;
  bool allow_skip_pod_info = false;
  bool legacy_port_behavior = false;
  bool restricted_mode = false;

  // configPushInterval, 5 s when absent or below 5 s.
  Duration ConfigPushIntervalOrDefault() const;
  bool PrometheusFallbackJobLabelOrDefault() const { return prometheus_fallback_job_label.value_or(false); }
  bool MatchAllNamespacesOrDefault() const { return default_match_services_from_all_namespaces.value_or(true); }
};

template <class V>
void Describe(V& v, ServiceMonitorConfiguration& c) {
  // The raw optional is passed, not the raised interval, so a visitor can tell an absent setting
  // from one of 5 s.
  v("configPushInterval", c.config_push_interval);
  v("defaultJobRelabels", c.default_job_relabels);
  v("defaultMetricRelabels", c.default_metric_relabels);
  v("serviceMonitorSelector", c.service_monitor_selector);
  v("prometheusFallbackJobLabel", c.prometheus_fallback_job_label);
  v("defaultMatchServicesFromAllNamespaces", c.default_match_services_from_all_namespaces);
  v("allowSkipPodInfo", c.allow_skip_pod_info);
  v("legacyPortBehavior", c.legacy_port_behavior);
  v("restrictedMode", c.restricted_mode);
}

// `labels`: labels added to every series.
struct LabelsConfiguration {
  std::map<std::string, std::string> defaults;
  std::string file;  // a JSON object of label names to string, boolean or number values
};

template <class V>
void Describe(V& v, LabelsConfiguration& c) {
  v("defaults", c.defaults);
  v("file", c.file);
}

}  // namespace quorv::config

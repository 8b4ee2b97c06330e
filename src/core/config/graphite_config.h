#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/retry_config.h"

// The line-protocol listener sections of `push`: statsd and carbon, DogStatsD and tagged StatsD.
namespace quorv::config {

using Duration = std::chrono::nanoseconds;

// How a line-protocol listener takes connections.
struct ListenProtocol {
  enum Value : int { kUDP = 0, kTCP = 1, kTCPAndUDP = 2 };
  Value value = kUDP;

  // "" gives udp; else "invalid ListenProtocol '%s' valid types are: %s" with the quoted words.
  static Result<ListenProtocol> Parse(std::string_view word);
  std::string_view String() const;  // "udp", "tcp", "tcp/udp"; "unknown" outside the list
  // "unrecognized ListenProtocol: %v" outside 0 to 2.
  Result<void> Validate() const;
  bool operator==(const ListenProtocol&) const = default;
};

// How timers are aggregated; 0 means not set and lets the handler pick its default.
struct GraphiteTimerAggType {
  enum Value : int { kNotSet = 0, kHistogram = 1, kTDigest = 2, kNone = 3 };
  Value value = kNotSet;

  // "" gives not set; else "invalid GraphiteTimerAggType '%s' valid types are: %s" with the quoted words.
  static Result<GraphiteTimerAggType> Parse(std::string_view word);
  // "histogram", "tdigest", "none"; "" for not set; "unknown" outside the list.
  std::string_view String() const;
  bool operator==(const GraphiteTimerAggType&) const = default;
};

// How DogStatsD names and tags are sanitised.
struct DogStatsDSanitizeMode {
  enum Value : uint8_t { kPrometheus = 0, kLegacy = 1, kDogStatsD = 2 };
  Value value = kPrometheus;

  // "dogstatsd-prom" (or "datadog", or ""), "dogstatsd-legacy" (or "disabled"), "dogstatsd"; else
  // "invalid DogStatsDSanitizeMode '%s' valid types are: %s", the five words joined by ", ".
  static Result<DogStatsDSanitizeMode> Parse(std::string_view word);
  std::string_view String() const;  // the three main words, "unknown" otherwise
  // "unrecognized DogStatsDSanitizeMode: %v" outside 0 to 2.
  Result<void> Validate() const;
  bool operator==(const DogStatsDSanitizeMode&) const = default;
};

struct UDPConfiguration {
  static constexpr int64_t kDefaultNumProcessors = 2;
  static constexpr int64_t kDefaultProcessorBufferSize = 10 * 1024 * 1024;

  int64_t num_processors = 0;         // sockets on the address
  int64_t processor_buffer_size = 0;  // receive buffer of each socket, bytes

  int64_t NumProcessorsOrDefault() const { return num_processors != 0 ? num_processors : kDefaultNumProcessors; }
  int64_t ProcessorBufferSizeOrDefault() const {
    return processor_buffer_size != 0 ? processor_buffer_size : kDefaultProcessorBufferSize;
  }
};

template <class V>
void Describe(V& v, UDPConfiguration& c) {
  v("numProcessors", c.num_processors);
  v("processorBufferSize", c.processor_buffer_size);
}

struct DropRuleConfiguration {
  std::string label;
  std::string value;
  bool invert = false;
};

template <class V>
void Describe(V& v, DropRuleConfiguration& c) {
  v("label", c.label);
  v("value", c.value);
  v("invert", c.invert);
}

struct GraphiteIntervalAggregationConfiguration {
  Duration interval{0};
};

template <class V>
void Describe(V& v, GraphiteIntervalAggregationConfiguration& c) {
  v("interval", c.interval);
}

struct TDigestParameters {
  int64_t precision = 0;
  double compression = 0;
};

struct GraphiteTimersAggregationConfiguration {
  static constexpr int64_t kDefaultSketchPrecision = 8;
  static constexpr double kDefaultSketchCompression = 40;
  static constexpr double kMinSketchCompression = 20;
  static constexpr double kMaxSketchCompression = 1000;
  static constexpr int64_t kMinSketchPrecision = 0;
  static constexpr int64_t kMaxSketchPrecision = 16;

  GraphiteTimerAggType aggregation_type;
  Duration interval{0};
  std::optional<int64_t> sketch_precision;
  std::optional<double> sketch_compression;

  // Precision (8 when absent) and compression (40 when absent); fails with "compression must be between
  // 20.000000 and 1000.000000" or "precision must be between 0 and 16", the compression checked first.
  Result<TDigestParameters> TDigestOptions() const;
};

template <class V>
void Describe(V& v, GraphiteTimersAggregationConfiguration& c) {
  v("aggregationType", c.aggregation_type);
  v("interval", c.interval);
  v("sketchPrecision", c.sketch_precision);
  v("sketchCompression", c.sketch_compression);
}

struct GraphiteAggregationConfiguration {
  static constexpr Duration kDefaultInterval = std::chrono::seconds(60);
  static constexpr Duration kDefaultInactiveExpireAfter = std::chrono::seconds(120);

  GraphiteIntervalAggregationConfiguration counters;
  GraphiteIntervalAggregationConfiguration gauges;
  GraphiteTimersAggregationConfiguration timers;
  Duration interval{0};  // when set, the interval of all three kinds
  Duration inactive_expire_after{0};

  // The interval of a kind: `interval` when set, else the kind's own, else 60 s.
  Duration IntervalOrDefault(Duration own) const;
  // inactiveExpireAfter when above zero, else 120 s.
  Duration InactiveExpireAfterOrDefault() const;
};

template <class V>
void Describe(V& v, GraphiteAggregationConfiguration& c) {
  v("counters", c.counters);
  v("gauges", c.gauges);
  v("timers", c.timers);
  v("interval", c.interval);
  v("inactiveExpireAfter", c.inactive_expire_after);
}

// Where the kubelet's pods endpoint is, for the pod metadata of the senders.
struct GraphiteKubernetesPodMetaAttributesConfiguration {
  static constexpr Duration kDefaultTimeout = std::chrono::seconds(1);
  static constexpr Duration kDefaultRefreshInterval = std::chrono::seconds(10);
  static constexpr int64_t kDefaultKubeletNodePort = 10250;
  static constexpr std::string_view kNodeIPEnvVar = "KUBERNETES_NODE_IP";

  Duration timeout{0};
  Duration refresh_interval{0};
  std::string kubelet_node_ip;
  int64_t kubelet_node_port = 0;
  std::string kubelet_node_pods_endpoint;
  std::optional<bool> kubelet_node_tls_insecure_skip_verify;
  std::optional<std::string> kubelet_node_bearer_token_file;

  Duration TimeoutOrDefault() const { return timeout.count() != 0 ? timeout : kDefaultTimeout; }
  Duration RefreshIntervalOrDefault() const {
    return refresh_interval.count() != 0 ? refresh_interval : kDefaultRefreshInterval;
  }
  int64_t KubeletNodePortOrDefault() const {
    return kubelet_node_port != 0 ? kubelet_node_port : kDefaultKubeletNodePort;
  }
  bool TLSInsecureSkipVerifyOrDefault() const { return kubelet_node_tls_insecure_skip_verify.value_or(true); }
  // kubeletNodeBearerTokenFile, else the service-account token file.
  std::string BearerTokenFileOrDefault() const;

  // kubeletNodePodsEndpoint when set; else "https://<host>:<port>/pods" with the host kubeletNodeIP, else the
  // node address from the environment (KUBERNETES_NODE_IP), in brackets when it holds a ":". Fails with
  // "kubernetes node IP not set by env var KUBERNETES_NODE_IP" or "kubernetes node IP '%s' is not a valid IP".
  Result<std::string> PodsEndpoint(std::string_view kubernetes_node_ip) const;
};

template <class V>
void Describe(V& v, GraphiteKubernetesPodMetaAttributesConfiguration& c) {
  v("timeout", c.timeout);
  v("refreshInterval", c.refresh_interval);
  v("kubeletNodeIP", c.kubelet_node_ip);
  v("kubeletNodePort", c.kubelet_node_port);
  v("kubeletNodePodsEndpoint", c.kubelet_node_pods_endpoint);
  v("kubeletNodeTLSInsecureSkipVerify", c.kubelet_node_tls_insecure_skip_verify);
  v("kubeletNodeBearerTokenFile", c.kubelet_node_bearer_token_file);
}

// Pod and node fields, each a mapping of source name to label name.
struct PodNodeMappingConfiguration {
  std::map<std::string, std::string> pod;
  std::map<std::string, std::string> node;
};

template <class V>
void Describe(V& v, PodNodeMappingConfiguration& c) {
  v("pod", c.pod);
  v("node", c.node);
}

struct ExtractLabelsFromAnnotationsConfiguration {
  std::vector<std::string> pod;
};

template <class V>
void Describe(V& v, ExtractLabelsFromAnnotationsConfiguration& c) {
  v("pod", c.pod);
}

// Kubernetes metadata of the sending container added to each series.
struct KubernetesAugmentationConfiguration {
  bool enabled = false;
  bool disable_cgroup_inode_resolution = false;
  Duration cgroup_refresh_interval{0};
  std::optional<GraphiteKubernetesPodMetaAttributesConfiguration> kubelet;
  PodNodeMappingConfiguration metadata_to_augment;
  PodNodeMappingConfiguration labels_to_augment;
  PodNodeMappingConfiguration annotations_to_augment;
  ExtractLabelsFromAnnotationsConfiguration extract_labels_from_annotations;

  // The kubelet section, or one with every key at its default when it is absent.
  GraphiteKubernetesPodMetaAttributesConfiguration KubeletOrDefault() const {
    return kubelet ? *kubelet : GraphiteKubernetesPodMetaAttributesConfiguration{};
  }
};

template <class V>
void Describe(V& v, KubernetesAugmentationConfiguration& c) {
  v("enabled", c.enabled);
  v("disableCgroupInodeResolution", c.disable_cgroup_inode_resolution);
  v("cgroupRefreshInterval", c.cgroup_refresh_interval);
  v("kubelet", c.kubelet);
  v("metadataToAugment", c.metadata_to_augment);
  v("labelsToAugment", c.labels_to_augment);
  v("annotationsToAugment", c.annotations_to_augment);
  v("extractLabelsFromAnnotations", c.extract_labels_from_annotations);
}

// The common read access of the line-protocol handler to one listener section.
class GraphiteConfig {
 public:
  virtual ~GraphiteConfig() = default;
  virtual const GraphiteAggregationConfiguration& AggregationCfg() const = 0;
  virtual std::span<const DropRuleConfiguration> DropRuleCfg() const = 0;
  virtual KubernetesAugmentationConfiguration K8sAugmentationConfiguration() const = 0;
  virtual std::string_view ListenAddress() const = 0;
  virtual config::ListenProtocol ListenProtocol() const = 0;
  virtual std::optional<Duration> PushInterval() const = 0;
  virtual const UDPConfiguration& UDPProcessorSettings() const = 0;
};

// The listener members that every line-protocol section has, and the GraphiteConfig operations over them.
// (Members name the enumeration with its namespace: inside these classes ListenProtocol is the operation.)
template <class Section>
class GraphiteSection : public GraphiteConfig {
 public:
  const GraphiteAggregationConfiguration& AggregationCfg() const override { return self().aggregation; }
  std::string_view ListenAddress() const override { return self().listen_address; }
  config::ListenProtocol ListenProtocol() const override { return self().listen_protocol; }
  std::optional<Duration> PushInterval() const override { return self().push_interval; }
  const UDPConfiguration& UDPProcessorSettings() const override { return self().udp; }
  // Sections without drop rules report none.
  std::span<const DropRuleConfiguration> DropRuleCfg() const override {
    if constexpr (requires(const Section& s) { s.drop_rules; }) {
      return self().drop_rules;
    } else {
      return {};
    }
  }
  // Sections without augmentation report the empty section (augmentation off).
  KubernetesAugmentationConfiguration K8sAugmentationConfiguration() const override {
    if constexpr (requires(const Section& s) { s.kubernetes_metadata_augmentation; }) {
      return self().kubernetes_metadata_augmentation;
    } else {
      return {};
    }
  }

 private:
  const Section& self() const { return static_cast<const Section&>(*this); }
};

// `push.statsd` and `push.carbon`.
struct GraphiteConfiguration : GraphiteSection<GraphiteConfiguration> {
  bool enabled = false;
  std::string listen_address;
  config::ListenProtocol listen_protocol;
  UDPConfiguration udp;
  std::optional<Duration> push_interval;
  std::string prefix;
  bool normalize_metric_names = false;
  RetryConfiguration retry;
  std::vector<DropRuleConfiguration> drop_rules;
  GraphiteAggregationConfiguration aggregation;
};

template <class V>
void Describe(V& v, GraphiteConfiguration& c) {
  v("enabled", c.enabled);
  v("listenAddress", c.listen_address);
  v("listenProtocol", c.listen_protocol);
  v("udp", c.udp);
  v("pushInterval", c.push_interval);
  v("prefix", c.prefix);
  v("normalizeMetricNames", c.normalize_metric_names);
  v("retry", c.retry);
  v("dropRules", c.drop_rules);
  v("aggregation", c.aggregation);
}

// `push.dogstatsd`.
struct DogStatsDConfiguration : GraphiteSection<DogStatsDConfiguration> {
  bool enabled = false;
  std::optional<std::string> mode;  // retired: the parser always uses the regular mode
  std::string listen_address;
  config::ListenProtocol listen_protocol;
  UDPConfiguration udp;
  std::optional<Duration> push_interval;
  std::string name_label_name;
  std::map<std::string, std::string> labels;
  RetryConfiguration retry;
  std::string prefix;
  GraphiteAggregationConfiguration aggregation;
  DogStatsDSanitizeMode sanitize_mode;
  std::optional<bool> strip_container_id;
  KubernetesAugmentationConfiguration kubernetes_metadata_augmentation;

  bool StripContainerIDOrDefault() const { return strip_container_id.value_or(true); }
};

template <class V>
void Describe(V& v, DogStatsDConfiguration& c) {
  v("enabled", c.enabled);
  v("mode", c.mode);
  v("listenAddress", c.listen_address);
  v("listenProtocol", c.listen_protocol);
  v("udp", c.udp);
  v("pushInterval", c.push_interval);
  v("nameLabelName", c.name_label_name);
  v("labels", c.labels);
  v("retry", c.retry);
  v("prefix", c.prefix);
  v("aggregation", c.aggregation);
  v("sanitizeMode", c.sanitize_mode);
  v("stripContainerID", c.strip_container_id);
  v("kubernetesMetadataAugmentation", c.kubernetes_metadata_augmentation);
}

struct PrefixedKeyValuePairsConfiguration {
  std::string prefix;
  std::string empty_value_placeholder;
};

template <class V>
void Describe(V& v, PrefixedKeyValuePairsConfiguration& c) {
  v("prefix", c.prefix);
  v("emptyValuePlaceholder", c.empty_value_placeholder);
}

struct LabelsFromMetricPathConfiguration {
  std::optional<PrefixedKeyValuePairsConfiguration> prefixed_key_value_pairs;
};

template <class V>
void Describe(V& v, LabelsFromMetricPathConfiguration& c) {
  v("prefixedKeyValuePairs", c.prefixed_key_value_pairs);
}

// Byte-for-byte replacements in tagged StatsD names and label values.
struct TaggedStatsDSanitization {
  std::map<std::string, std::string> metric_name;
  std::map<std::string, std::string> label_value;

  // Every entry must map one byte to one byte: "metric name sanitization must transform a single byte to a single
  // byte", then the same for "label value sanitization".
  Result<void> Validate() const;
};

template <class V>
void Describe(V& v, TaggedStatsDSanitization& c) {
  v("metricName", c.metric_name);
  v("labelValue", c.label_value);
}

// `push.taggedStatsd`.
struct TaggedStatsDConfiguration : GraphiteSection<TaggedStatsDConfiguration> {
  bool enabled = false;
  std::string listen_address;
  config::ListenProtocol listen_protocol;
  UDPConfiguration udp;
  std::optional<Duration> push_interval;
  std::map<std::string, std::string> labels;
  RetryConfiguration retry;
  std::string prefix;
  GraphiteAggregationConfiguration aggregation;
  KubernetesAugmentationConfiguration kubernetes_metadata_augmentation;
  LabelsFromMetricPathConfiguration labels_from_metric_path;
  TaggedStatsDSanitization sanitization;
};

template <class V>
void Describe(V& v, TaggedStatsDConfiguration& c) {
  v("enabled", c.enabled);
  v("listenAddress", c.listen_address);
  v("listenProtocol", c.listen_protocol);
  v("udp", c.udp);
  v("pushInterval", c.push_interval);
  v("labels", c.labels);
  v("retry", c.retry);
  v("prefix", c.prefix);
  v("aggregation", c.aggregation);
  v("kubernetesMetadataAugmentation", c.kubernetes_metadata_augmentation);
  v("labelsFromMetricPath", c.labels_from_metric_path);
  v("sanitization", c.sanitization);
}

}  // namespace quorv::config

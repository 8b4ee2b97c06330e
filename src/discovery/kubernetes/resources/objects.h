#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/errors/error.h"
#include "base/labels/relabel_config.h"
#include "core/kube/secrets_reader.h"

// Typed views of the Kubernetes objects that discovery reads: pods, services, endpoint slices and ServiceMonitors.
// Each holds only the fields discovery uses, decoded from the API's JSON, and the JSON it came from (for the debug
// pages). Decoding is lenient like the API's own clients: a missing field is its zero value; a field of the wrong
// JSON type fails the whole object with a message naming the field.
namespace quorv::discovery::kubernetes::resources {

using Raw = std::shared_ptr<const nlohmann::json>;

struct OwnerReference {
  std::string kind;
  std::string name;
  bool controller = false;
};

struct ObjectMeta {
  std::string name;
  std::string namespace_name;
  std::string uid;
  std::string creation_timestamp;  // RFC 3339 as sent
  bool deletion_timestamp_set = false;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<OwnerReference> owner_references;

  // "namespace/name".
  std::string NamespacedName() const { return namespace_name + "/" + name; }
};

struct ContainerPort {
  std::string name;
  int32_t host_port = 0;
  int32_t container_port = 0;
  std::string protocol;  // "TCP" when the object leaves it out
  std::string host_ip;
};

struct Container {
  std::string name;
  std::string image;
  std::vector<ContainerPort> ports;
};

struct PodCondition {
  std::string type;
  std::string status;
};

struct ContainerStatus {
  std::string name;
  std::string container_id;
};

struct Pod {
  ObjectMeta metadata;
  std::string node_name;
  std::vector<Container> containers;
  std::vector<Container> init_containers;
  std::string phase;
  std::string pod_ip;
  std::string host_ip;
  std::vector<PodCondition> conditions;
  std::vector<ContainerStatus> container_statuses;
  std::vector<ContainerStatus> init_container_statuses;
  Raw raw;
};

struct Service {
  ObjectMeta metadata;
  Raw raw;
};

struct EndpointPort {
  std::optional<std::string> name;
  std::optional<std::string> protocol;
  std::optional<int32_t> port;
};

struct ObjectReference {
  std::string kind;
  std::string name;
  std::string namespace_name;
};

struct EndpointConditions {
  std::optional<bool> ready;
  std::optional<bool> serving;
  std::optional<bool> terminating;
};

struct Endpoint {
  std::vector<std::string> addresses;
  EndpointConditions conditions;
  std::optional<std::string> hostname;
  std::optional<std::string> node_name;
  std::optional<ObjectReference> target_ref;
};

struct EndpointSlice {
  ObjectMeta metadata;
  std::string address_type;
  std::vector<Endpoint> endpoints;
  std::vector<EndpointPort> ports;
  Raw raw;
};

// The ServiceMonitor resource of the Prometheus Operator (monitoring.coreos.com/v1), the fields translated.
struct LabelSelectorRequirement {
  std::string key;
  std::string op;  // "operator"
  std::vector<std::string> values;
};

struct LabelSelector {
  std::map<std::string, std::string> match_labels;
  std::vector<LabelSelectorRequirement> match_expressions;
};

struct NamespaceSelector {
  bool any = false;
  std::vector<std::string> match_names;
};

struct ServiceMonitorBasicAuth {
  kube::SecretKeySelector username;
  kube::SecretKeySelector password;
};

struct SafeTLSConfig {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::optional<std::string> server_name;
  std::optional<bool> insecure_skip_verify;
};

// An int-or-string port: a number or a name.
using IntOrString = std::variant<int32_t, std::string>;

struct ServiceMonitorEndpoint {
  std::string port;
  std::optional<IntOrString> target_port;
  std::string path;
  std::optional<std::string> scheme;
  std::optional<std::map<std::string, std::vector<std::string>>> params;
  std::string interval;
  std::string scrape_timeout;
  bool honor_labels = false;
  std::optional<bool> honor_timestamps;
  std::vector<labels::Configuration> relabelings;
  std::vector<labels::Configuration> metric_relabelings;
  std::optional<ServiceMonitorBasicAuth> basic_auth;
  std::optional<kube::SecretKeySelector> bearer_token_secret;
  std::string bearer_token_file;
  std::optional<std::string> proxy_url;
  std::optional<SafeTLSConfig> tls_config;
  std::optional<bool> follow_redirects;
};

struct ServiceMonitor {
  ObjectMeta metadata;
  std::string job_label;
  NamespaceSelector namespace_selector;
  LabelSelector selector;
  std::vector<ServiceMonitorEndpoint> endpoints;
  Raw raw;
};

// Each fails with "invalid <kind> <namespace>/<name>: <field>: <what>" for a field of the wrong type.
Result<Pod> ParsePod(Raw obj);
Result<Service> ParseService(Raw obj);
Result<EndpointSlice> ParseEndpointSlice(Raw obj);
Result<ServiceMonitor> ParseServiceMonitor(Raw obj);

}  // namespace quorv::discovery::kubernetes::resources

#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/kube/in_cluster.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/target_group.h"

// `kubernetes_sd_configs`: targets from the objects of a Kubernetes API server (nodes, services, pods, endpoints,
// endpoint slices or ingresses), kept current by informers that list and then watch them.
namespace quorv::discovery::prometheus::sd {

struct KubernetesNamespaces {
  std::vector<std::string> names;
  bool own_namespace = false;

  bool operator==(const KubernetesNamespaces&) const = default;
};

template <class V>
void Describe(V& v, KubernetesNamespaces& c) {
  v("names", c.names);
  v("own_namespace", c.own_namespace);
}

// A label and a field selector passed to the lists and watches of one role's objects.
struct KubernetesSelector {
  std::string role;
  std::string label;
  std::string field;

  bool operator==(const KubernetesSelector&) const = default;
};

template <class V>
void Describe(V& v, KubernetesSelector& c) {
  v("role", c.role);
  v("label", c.label);
  v("field", c.field);
}

struct KubernetesAttachMetadata {
  bool node = false;                // roles pod, endpoints and endpointslice
  bool namespace_metadata = false;  // key "namespace": every role but node
  bool deployment = false;          // pods, also behind endpoints and slices
  bool job = false;
  bool cronjob = false;

  bool operator==(const KubernetesAttachMetadata&) const = default;
};

template <class V>
void Describe(V& v, KubernetesAttachMetadata& c) {
  v("node", c.node);
  v("namespace", c.namespace_metadata);
  v("deployment", c.deployment);
  v("job", c.job);
  v("cronjob", c.cronjob);
}

struct KubernetesSDConfig {
  static constexpr std::string_view kName = "kubernetes";

  std::string role;
  std::string api_server;
  std::string kubeconfig_file;
  KubernetesNamespaces namespaces;
  std::vector<KubernetesSelector> selectors;
  KubernetesAttachMetadata attach_metadata;
  HTTPClientConfig http_client_config;  // its keys sit directly in the entry; only with api_server
  // Where the in-cluster settings are read; not a key (tests point it at fixture files).
  kube::InClusterSources in_cluster;

  bool operator==(const KubernetesSDConfig& o) const {
    return role == o.role && api_server == o.api_server && kubeconfig_file == o.kubeconfig_file &&
           namespaces == o.namespaces && selectors == o.selectors && attach_metadata == o.attach_metadata &&
           http_client_config == o.http_client_config && in_cluster.token_file == o.in_cluster.token_file &&
           in_cluster.ca_file == o.in_cluster.ca_file;
  }

  // The role, then the HTTP client settings, then the combinations and selectors Prometheus refuses, with its
  // messages, in its order.
  Result<void> Validate();
  void SetDirectory(std::string_view dir);
  // Fails when the API server cannot be reached as configured: no in-cluster settings, an unreadable kubeconfig,
  // HTTP settings that cannot be used (an unreadable CA file).
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;
};

template <class V>
void Describe(V& v, KubernetesSDConfig& c) {
  v("role", c.role);
  v("api_server", c.api_server);
  v("kubeconfig_file", c.kubeconfig_file);
  v("namespaces", c.namespaces);
  v("selectors", c.selectors);
  v("attach_metadata", c.attach_metadata);
  Describe(v, c.http_client_config);
}

// The groups of each role, from decoded objects. Lookups give the object of a key ("namespace/name", or the name
// of a node or namespace), or null.
using KubeLookup = std::function<const nlohmann::json*(const std::string& key)>;

// The other objects whose metadata a group carries; each lookup is set only when attach_metadata asks for it.
struct KubeAttached {
  KubeLookup nodes;         // by node name
  KubeLookup namespaces;    // by namespace name
  KubeLookup replica_sets;  // the pod's ReplicaSet, whose controller names the deployment
  KubeLookup jobs;          // the pod's Job, whose controller names the cron job
  bool job = false;         // the pod's controlling Job by name
};

// Source "pod/<ns>/<name>"; without a pod IP the group has no targets.
TargetGroup KubernetesPodGroup(const nlohmann::json& pod, const KubeAttached& attached = {});
// Source "node/<name>"; a node without an address has no targets.
TargetGroup KubernetesNodeGroup(const nlohmann::json& node);
// Source "svc/<ns>/<name>".
TargetGroup KubernetesServiceGroup(const nlohmann::json& service, const KubeAttached& attached = {});
// Source "ingress/<ns>/<name>".
TargetGroup KubernetesIngressGroup(const nlohmann::json& ingress, const KubeAttached& attached = {});
// Source "endpoints/<ns>/<name>", with the labels of the service of the same name and of the pods behind it.
TargetGroup KubernetesEndpointsGroup(const nlohmann::json& endpoints, const KubeLookup& services,
                                     const KubeLookup& pods, const KubeAttached& attached = {});
// Source "endpointslice/<ns>/<name>"; the service is the one its "kubernetes.io/service-name" label names.
TargetGroup KubernetesEndpointSliceGroup(const nlohmann::json& slice, const KubeLookup& services,
                                         const KubeLookup& pods, const KubeAttached& attached = {});

}  // namespace quorv::discovery::prometheus::sd

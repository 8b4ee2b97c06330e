#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/env/env.h"
#include "discovery/kubernetes/common/common.h"
#include "discovery/kubernetes/pods/scrape_annotations.h"
#include "discovery/kubernetes/resources/objects.h"

// A discovered pod with its meta labels, computed once when the wrapper is built and shared by every target of the
// pod. Wrappers are immutable once built: an update of the pod builds a new one.
namespace quorv::discovery::kubernetes::pods {

class DeployedPod;
class DeployedContainer;

class DeployedContainerPort {
 public:
  const resources::ContainerPort& Port() const { return port_; }
  uint32_t ContainerPort() const { return static_cast<uint32_t>(port_.container_port); }
  // The container's meta labels, "__address__" and "__meta_kubernetes_pod_container_port_{number,name,protocol}".
  const common::MetaLabels& MetaLabels() const { return meta_labels_; }

 private:
  friend class DeployedPod;
  resources::ContainerPort port_;
  common::MetaLabels meta_labels_;
};

class DeployedContainer {
 public:
  const resources::Container& Container() const { return container_; }
  bool InitContainer() const { return init_container_; }
  const std::vector<DeployedContainerPort>& Ports() const { return ports_; }
  // The pod's meta labels, the pod's labels under the service-label names, and the container's own.
  const common::MetaLabels& MetaLabels() const { return meta_labels_; }

 private:
  friend class DeployedPod;
  resources::Container container_;
  bool init_container_ = false;
  common::MetaLabels meta_labels_;
  std::vector<DeployedContainerPort> ports_;
};

class DeployedPod {
 public:
  DeployedPod(std::string annotations_prefix, env::EnvVarLoaderFn var_loader_fn);

  // Builds the pod's labels, meta labels, containers and scrape annotations.
  void Update(resources::Pod pod);

  const resources::Pod& K8sPod() const { return pod_; }
  const std::string& PodIP() const { return pod_.pod_ip; }
  const std::string& CreationTime() const { return pod_.metadata.creation_timestamp; }
  std::string InstanceNamespacedName() const { return pod_.metadata.NamespacedName(); }
  const std::string& Namespace() const { return pod_.metadata.namespace_name; }
  const common::MetaLabels& Labels() const { return pod_labels_; }
  const common::MetaLabels& MetaLabels() const { return meta_labels_; }
  const ScrapeAnnotations& Annotations() const { return annotations_; }
  // Spec containers in order, then init containers in order.
  const std::vector<DeployedContainer>& Containers() const { return containers_; }
  // 0 for the main gatherer, 1 and up for the additional pod matching gatherers.
  int GathererID() const { return gatherer_id_; }
  DeployedPod& WithGathererID(int id) {
    gatherer_id_ = id;
    return *this;
  }

 private:
  resources::Pod pod_;
  common::MetaLabels pod_labels_;
  common::MetaLabels meta_labels_;
  std::vector<DeployedContainer> containers_;
  std::string annotations_prefix_;
  ScrapeAnnotations annotations_;
  env::EnvVarLoaderFn var_loader_fn_;
  int gatherer_id_ = 0;
};

using DeployedPodPtr = std::shared_ptr<const DeployedPod>;

// A new wrapper over pod (an empty prefix means "prometheus.io/").
std::shared_ptr<DeployedPod> NewDeployedPod(resources::Pod pod, std::string annotations_prefix,
                                            env::EnvVarLoaderFn var_loader_fn);

// The pod's meta labels alone ("__meta_kubernetes_pod_*", "__meta_kubernetes_namespace").
common::MetaLabels MetaLabelsForPod(const resources::Pod& pod);

// The container ID of the first status named name, else empty.
std::string FindContainerID(const std::vector<resources::ContainerStatus>& statuses, std::string_view name);

}  // namespace quorv::discovery::kubernetes::pods

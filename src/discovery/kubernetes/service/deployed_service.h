#pragma once

#include <memory>

#include "discovery/kubernetes/common/common.h"
#include "discovery/kubernetes/resources/objects.h"

// A discovered service with its meta labels, immutable once built.
namespace quorv::discovery::kubernetes::service {

class DeployedService {
 public:
  explicit DeployedService(resources::Service svc) { (void)Update(std::move(svc)); }

  // Stores svc and builds its meta labels; always true.
  bool Update(resources::Service svc);

  const resources::Service& K8sService() const { return service_; }
  const common::MetaLabels& MetaLabels() const { return meta_labels_; }

 private:
  resources::Service service_;
  common::MetaLabels meta_labels_;
};

using DeployedServicePtr = std::shared_ptr<const DeployedService>;

inline std::shared_ptr<DeployedService> NewDeployedService(resources::Service svc) {
  return std::make_shared<DeployedService>(std::move(svc));
}

}  // namespace quorv::discovery::kubernetes::service

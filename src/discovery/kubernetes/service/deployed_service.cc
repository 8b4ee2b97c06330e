/*
 * Derives a service's meta labels from its namespace, name, annotations and labels, and keeps them
 * beside the service.
 */
#include "discovery/kubernetes/service/deployed_service.h"

#include <utility>

#include "base/labels/sanitize.h"
#include "base/maps/maps.h"

namespace quorv::discovery::kubernetes::service {

bool DeployedService::Update(resources::Service svc) {
  // The metadata is read from service_ below, since svc is moved from here.
  service_ = std::move(svc);
  common::MetaLabelsBuilder b(&maps::StringHasher());
  const auto& m = service_.metadata;
  b.Set("__meta_kubernetes_namespace", m.namespace_name);
  b.Set("__meta_kubernetes_service_name", m.name);
  for (const auto& [k, v] : m.annotations) {
    const std::string s = labels::SanitizeLabelName(k);
    b.Set("__meta_kubernetes_service_annotation_" + s, v);
    // The marker tells an annotation with an empty value from a missing one.
    b.Set("__meta_kubernetes_service_annotationpresent_" + s, "true");
  }
  common::AddServiceMetaLabels(m.labels, b);
  meta_labels_ = b.Map();
  return true;
}

}  // namespace quorv::discovery::kubernetes::service

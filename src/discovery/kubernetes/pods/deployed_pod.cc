/*
 * Turns a Kubernetes pod into label maps for scrape targets, in three layers. The pod's map seeds
 * each container's map, and the container's map seeds those of its ports, so a port carries the
 * labels of both plus its own address. Update builds the layers from the stored pod in that order
 * and finally wraps the annotations for later parsing.
 */
#include "discovery/kubernetes/pods/deployed_pod.h"

#include <utility>

#include "base/labels/sanitize.h"
#include "base/maps/maps.h"

namespace quorv::discovery::kubernetes::pods {

namespace {

// Changes ASCII letters only, whatever the locale, so "True" becomes "true".
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string HostPort(std::string_view ip, int32_t port) {
  // A colon marks an IPv6 address, which needs brackets to keep its own colons apart from the
  // port's: fd00::1 with port 80 gives [fd00::1]:80.
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

}  // namespace

std::string FindContainerID(const std::vector<resources::ContainerStatus>& statuses, std::string_view name) {
  for (const auto& s : statuses) {
    if (s.name == name) return s.container_id;
  }
  return {};
}

common::MetaLabels MetaLabelsForPod(const resources::Pod& pod) {
  common::MetaLabelsBuilder b(&maps::StringHasher());
  const auto& m = pod.metadata;
  b.Set("__meta_kubernetes_pod_name", m.name);
  b.Set("__meta_kubernetes_pod_ip", pod.pod_ip);
  // Stays "unknown" when the pod has no Ready condition; otherwise the first one decides.
  std::string ready = "unknown";
  for (const auto& c : pod.conditions) {
    if (c.type == "Ready") {
      ready = Lower(c.status);
      break;
    }
  }
  b.Set("__meta_kubernetes_pod_ready", std::move(ready));
  b.Set("__meta_kubernetes_pod_phase", pod.phase);
  b.Set("__meta_kubernetes_pod_node_name", pod.node_name);
  b.Set("__meta_kubernetes_pod_host_ip", pod.host_ip);
  b.Set("__meta_kubernetes_pod_uid", m.uid);
  b.Set("__meta_kubernetes_namespace", m.namespace_name);
  b.Set("__meta_kubernetes_pod_terminating", m.deletion_timestamp_set ? "true" : "false");
  for (const auto& o : m.owner_references) {
    // Only the first owner flagged as controller counts, and an empty kind or name sets no label
    // at all.
    if (!o.controller) continue;
    if (!o.kind.empty()) b.Set("__meta_kubernetes_pod_controller_kind", o.kind);
    if (!o.name.empty()) b.Set("__meta_kubernetes_pod_controller_name", o.name);
    break;
  }
  for (const auto& [k, v] : m.labels) {
    const std::string s = labels::SanitizeLabelName(k);
    b.Set("__meta_kubernetes_pod_label_" + s, v);
    // Relabeling in Prometheus treats an empty label like a missing one, so this marker is what
    // reveals a key with an empty value.
    b.Set("__meta_kubernetes_pod_labelpresent_" + s, "true");
  }
  for (const auto& [k, v] : m.annotations) {
    const std::string s = labels::SanitizeLabelName(k);
    b.Set("__meta_kubernetes_pod_annotation_" + s, v);
    b.Set("__meta_kubernetes_pod_annotationpresent_" + s, "true");
  }
  return b.Map();
}

DeployedPod::DeployedPod(std::string annotations_prefix, env::EnvVarLoaderFn var_loader_fn)
    : annotations_prefix_(annotations_prefix.empty() ? std::string(kDefaultAnnotationsPrefix)
                                                     : std::move(annotations_prefix)),
      var_loader_fn_(std::move(var_loader_fn)) {}

void DeployedPod::Update(resources::Pod pod) {
  // Stored first, since the steps below read pod_ and not the argument, which is moved from.
  pod_ = std::move(pod);
  absl::flat_hash_map<std::string, std::string> lbls(pod_.metadata.labels.begin(), pod_.metadata.labels.end());
  pod_labels_ = maps::CopyToImmutableStringMap(lbls);
  meta_labels_ = MetaLabelsForPod(pod_);

  // A repeated Update starts from an empty list instead of adding to the old containers.
  containers_.clear();
  containers_.reserve(pod_.containers.size() + pod_.init_containers.size());
  auto add = [&](const resources::Container& c, bool init) {
    DeployedContainer dc;
    dc.container_ = c;
    dc.init_container_ = init;
    auto b = maps::SeedBuilderWithImmutableStringMap(meta_labels_);
    common::AddServiceMetaLabels(pod_.metadata.labels, b);
    b.Set("__meta_kubernetes_pod_container_name", c.name);
    b.Set("__meta_kubernetes_pod_container_init", init ? "true" : "false");
    b.Set("__meta_kubernetes_pod_container_image", c.image);
    // Init and regular containers report in separate status lists; a container without a status
    // yet gets an empty ID, not a missing label.
    b.Set("__meta_kubernetes_pod_container_id",
          FindContainerID(init ? pod_.init_container_statuses : pod_.container_statuses, c.name));
    dc.meta_labels_ = b.Map();
    dc.ports_.reserve(c.ports.size());
    for (const auto& p : c.ports) {
      DeployedContainerPort dp;
      dp.port_ = p;
      // Seeded only after the container's map is complete, or the port would lack the labels set
      // above.
      auto pb = maps::SeedBuilderWithImmutableStringMap(dc.meta_labels_);
      pb.Set("__address__", HostPort(pod_.pod_ip, p.container_port));
      pb.Set("__meta_kubernetes_pod_container_port_number", std::to_string(p.container_port));
      pb.Set("__meta_kubernetes_pod_container_port_name", p.name);
      pb.Set("__meta_kubernetes_pod_container_port_protocol", p.protocol);
      dp.meta_labels_ = pb.Map();
      dc.ports_.push_back(std::move(dp));
    }
    containers_.push_back(std::move(dc));
  };
  for (const auto& c : pod_.containers) add(c, false);
  for (const auto& c : pod_.init_containers) add(c, true);

  annotations_ = ScrapeAnnotations(annotations_prefix_, pod_.metadata.annotations, var_loader_fn_);
}

std::shared_ptr<DeployedPod> NewDeployedPod(resources::Pod pod, std::string annotations_prefix,
                                            env::EnvVarLoaderFn var_loader_fn) {
  // The constructor stores only the prefix and the loader, so the wrapper describes no pod until
  // Update has run.
  auto p = std::make_shared<DeployedPod>(std::move(annotations_prefix), std::move(var_loader_fn));
  p->Update(std::move(pod));
  return p;
}

}  // namespace quorv::discovery::kubernetes::pods

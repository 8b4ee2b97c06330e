/*
 * Flattens an endpoint slice into one record per address and computes the meta labels of every
 * address and port pair up front. NewDeployedSlice first requires the service name label, then
 * gathers the usable ports, then builds the addresses, which share that one port list. Later
 * lookups through MetaLabelsForPort only read the stored maps and build no labels.
 */
#include "discovery/kubernetes/endpoints/deployed_slice.h"

#include <fmt/format.h>

#include <utility>

#include "base/maps/maps.h"

namespace quorv::discovery::kubernetes::endpoints {

namespace {

const char* BoolText(bool b) { return b ? "true" : "false"; }

common::MetaLabels MakeMetadataLabelsForSlice(const resources::EndpointSlice& slice, const AddressMetadata& a,
                                              const PortMetadata& port) {
  common::MetaLabelsBuilder b(&maps::StringHasher());
  b.Set("__meta_kubernetes_namespace", slice.metadata.namespace_name);
  b.Set("__meta_kubernetes_endpointslice_name", slice.metadata.name);
  b.Set("__meta_kubernetes_endpointslice_port", std::to_string(port.number));
  b.Set("__meta_kubernetes_endpointslice_port_name", port.name);
  b.Set("__meta_kubernetes_endpointslice_port_protocol", port.protocol);
  if (a.target_ref) {
    b.Set("__meta_kubernetes_endpointslice_address_target_kind", a.target_ref->kind);
    b.Set("__meta_kubernetes_endpointslice_address_target_name", a.target_ref->name);
  }
  // The hostname label is set only when the node is known, while the "present" label is written
  // either way, so a rule can test for it.
  if (a.node_name) b.Set("__meta_kubernetes_endpointslice_endpoint_topology_kubernetes_io_hostname", *a.node_name);
  b.Set("__meta_kubernetes_endpointslice_endpoint_topology_present_kubernetes_io_hostname",
        BoolText(a.node_name.has_value()));
  b.Set("__meta_kubernetes_endpointslice_endpoint_conditions_ready", BoolText(a.ready));
  // Serving and terminating get a label only when the slice states them; ready already has its
  // default here and is written each time.
  if (a.serving) b.Set("__meta_kubernetes_endpointslice_endpoint_conditions_serving", BoolText(*a.serving));
  if (a.terminating) {
    b.Set("__meta_kubernetes_endpointslice_endpoint_conditions_terminating", BoolText(*a.terminating));
  }
  return b.Map();
}

}  // namespace

const common::MetaLabels* AddressMetadata::MetaLabelsForPort(int32_t number, std::string_view name,
                                                             std::string_view protocol) const {
  // Number, name and protocol must all match: a port stored as 80, "http", "TCP" is not found by
  // 80, "web", "TCP". The returned pointer refers into this record's map, so it must not outlive
  // the record or a change to the map.
  auto it = port_meta_labels.find(PortMetadata{number, std::string(name), std::string(protocol)});
  return it == port_meta_labels.end() ? nullptr : &it->second;
}

const std::vector<PortMetadata>& AddressMetadata::Ports() const {
  // A record without a port list yields this shared empty vector, so callers can iterate without a
  // null check.
  static const std::vector<PortMetadata> none;
  return ports ? *ports : none;
}

Result<std::shared_ptr<DeployedEndpointSlice>> NewDeployedSlice(resources::EndpointSlice slice) {
  auto it = slice.metadata.labels.find(std::string(kServiceNameLabel));
  if (it == slice.metadata.labels.end()) return Fail(errors::New("service name label is required"));
  auto out = std::shared_ptr<DeployedEndpointSlice>(new DeployedEndpointSlice());
  out->service_name_ = NamespacedName{slice.metadata.namespace_name, it->second};

  auto ports = std::make_shared<std::vector<PortMetadata>>();
  for (const auto& p : slice.ports) {
    // A port lacking its number, name or protocol is skipped, as the three together form the
    // lookup key. If none remains, the addresses are still recorded, without port labels.
    if (!p.port || !p.name || !p.protocol) continue;
    ports->push_back(PortMetadata{*p.port, *p.name, *p.protocol});
  }
  for (const auto& ep : slice.endpoints) {
    // An endpoint with 2 addresses in a slice with 3 distinct usable ports gives 2 records with 3
    // label maps each.
    for (const auto& addr : ep.addresses) {
      AddressMetadata a;
      a.address = addr;
      a.hostname = ep.hostname;
      a.node_name = ep.node_name;
      if (ep.target_ref)
        a.target_ref = TargetRef{ep.target_ref->kind, ep.target_ref->name, ep.target_ref->namespace_name};
      a.endpoint_slice_name = slice.metadata.name;
      a.ready = ep.conditions.ready.value_or(true);
      a.serving = ep.conditions.serving;
      a.terminating = ep.conditions.terminating;
      a.ports = ports;
      a.port_meta_labels.reserve(ports->size());
      // emplace keeps the first entry for a key, so a port listed twice has one label map though
      // it appears twice in the port list.
      for (const auto& p : *ports) a.port_meta_labels.emplace(p, MakeMetadataLabelsForSlice(slice, a, p));
      out->addresses_.push_back(std::move(a));
    }
  }
  // Moved only now, because the loops and the label builder above still read from the slice.
  out->slice_ = std::move(slice);
  return out;
}

}  // namespace quorv::discovery::kubernetes::endpoints

#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "discovery/kubernetes/common/common.h"
#include "discovery/kubernetes/resources/objects.h"

// A discovered endpoint slice: one record per address, each with its meta labels per port, computed once.
namespace quorv::discovery::kubernetes::endpoints {

inline constexpr std::string_view kServiceNameLabel = "kubernetes.io/service-name";

struct PortMetadata {
  int32_t number = 0;
  std::string name;
  std::string protocol;

  bool operator==(const PortMetadata&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const PortMetadata& p) {
    return H::combine(std::move(h), p.number, p.name, p.protocol);
  }
};

struct TargetRef {
  std::string kind;
  std::string name;
  std::string namespace_name;
};

struct NamespacedName {
  std::string namespace_name;
  std::string name;
  std::string String() const { return namespace_name + "/" + name; }
};

struct AddressMetadata {
  std::string address;
  std::optional<std::string> hostname;
  std::optional<std::string> node_name;
  std::optional<TargetRef> target_ref;
  std::string endpoint_slice_name;
  bool ready = true;  // an absent condition counts as ready
  std::optional<bool> serving;
  std::optional<bool> terminating;
  std::shared_ptr<const std::vector<PortMetadata>> ports;  // shared by every address of the slice

  // The meta labels of this address on exactly that port, or null.
  const common::MetaLabels* MetaLabelsForPort(int32_t number, std::string_view name, std::string_view protocol) const;
  const std::vector<PortMetadata>& Ports() const;

  absl::flat_hash_map<PortMetadata, common::MetaLabels> port_meta_labels;
};

class DeployedEndpointSlice {
 public:
  const std::vector<AddressMetadata>& Addresses() const { return addresses_; }
  const NamespacedName& ServiceName() const { return service_name_; }
  const resources::EndpointSlice& Slice() const { return slice_; }

 private:
  friend Result<std::shared_ptr<DeployedEndpointSlice>> NewDeployedSlice(resources::EndpointSlice slice);
  resources::EndpointSlice slice_;
  std::vector<AddressMetadata> addresses_;
  NamespacedName service_name_;
};

using DeployedEndpointSlicePtr = std::shared_ptr<const DeployedEndpointSlice>;

// "service name label is required" for a slice without the label "kubernetes.io/service-name".
Result<std::shared_ptr<DeployedEndpointSlice>> NewDeployedSlice(resources::EndpointSlice slice);

}  // namespace quorv::discovery::kubernetes::endpoints

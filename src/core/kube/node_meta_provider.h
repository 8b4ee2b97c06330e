#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/error.h"
#include "core/context.h"
#include "core/kube/kube_client_provider.h"

namespace quorv::kube {

// The local node as the API server describes it.
struct NodeMetadata {
  std::string name;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::string internal_ip;  // the first address of type "InternalIP"; empty when none

  // "name" gives the node name and true; any other key an empty text and false.
  std::pair<std::string_view, bool> MetadataKey(std::string_view key) const;
};

// "name" passes; any other key fails with "invalid key: key=%s, valid_keys=[name]".
Error ValidateNodeMetadataKey(std::string_view key);

// Reads the local Node once, on the first Get; a failed read is never tried again.
class NodeMetaProvider {
 public:
  NodeMetaProvider(KubeClientProvider* client_provider, std::string node_name)
      : client_provider_(client_provider), node_name_(std::move(node_name)) {}

  // The metadata, valid only when the result holds no error: "node name is not set", "failed to get kubernetes
  // client: ...", or the API error.
  Result<NodeMetadata> Get(const core::Context& ctx);

 private:
  KubeClientProvider* client_provider_;
  std::string node_name_;
  std::once_flag once_;
  NodeMetadata meta_;
  Error err_;
};

}  // namespace quorv::kube

#include "core/kube/node_meta_provider.h"

namespace quorv::kube {

std::pair<std::string_view, bool> NodeMetadata::MetadataKey(std::string_view key) const {
  if (key == "name") return {name, true};
  return {{}, false};
}

Error ValidateNodeMetadataKey(std::string_view key) {
  if (key == "name") return {};
  return errors::Errorf("invalid key: key={}, valid_keys=[name]", key);
}

Result<NodeMetadata> NodeMetaProvider::Get(const core::Context& ctx) {
  std::call_once(once_, [&] {
    if (node_name_.empty()) {
      err_ = errors::New("node name is not set");
      return;
    }
    auto client = client_provider_->Get();
    if (!client) {
      err_ = errors::WithMessage(client.error(), "failed to get kubernetes client");
      return;
    }
    auto node = (*client)->GetNode(ctx, node_name_);
    if (!node) {
      err_ = node.error();
      return;
    }
    meta_.name = node->name;
    meta_.labels = std::move(node->labels);
    meta_.annotations = std::move(node->annotations);
    for (const auto& a : node->addresses) {
      if (a.type == "InternalIP") {
        meta_.internal_ip = a.address;
        break;
      }
    }
  });
  if (err_) return Fail(err_);
  return meta_;
}

}  // namespace quorv::kube

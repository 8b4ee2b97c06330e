#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorv::kube {

// Standard padded base64 (RFC 4648 section 4), as Kubernetes writes secret data and kubeconfig *-data fields;
// white space is skipped. Nothing for malformed input.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace quorv::kube

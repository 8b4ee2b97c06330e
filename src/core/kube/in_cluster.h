#pragma once

#include <string_view>

#include "base/errors/error.h"
#include "core/kube/rest_config.h"

namespace quorv::kube {

// What the kubelet mounts into every pod for its service account.
inline constexpr std::string_view kServiceAccountTokenFile = "/var/run/secrets/kubernetes.io/serviceaccount/token";
inline constexpr std::string_view kServiceAccountCAFile = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
inline constexpr std::string_view kServiceAccountNamespaceFile =
    "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

// Where the in-cluster settings are found; tests point them at fixtures.
struct InClusterSources {
  std::function<std::string(std::string_view)> getenv;  // none: the process environment
  std::string token_file = std::string(kServiceAccountTokenFile);
  std::string ca_file = std::string(kServiceAccountCAFile);
};

// The API server of the cluster the process runs in (KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT), the
// service-account token (re-read as it rotates) and its CA. Fails with "unable to load in-cluster configuration,
// KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined" outside a pod.
Result<RestConfig> InClusterConfig(const InClusterSources& sources = {});

}  // namespace quorv::kube

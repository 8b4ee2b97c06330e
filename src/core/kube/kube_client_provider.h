#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/errors/error.h"
#include "core/config/kubernetes_config.h"
#include "core/kube/clientset.h"
#include "core/kube/in_cluster.h"
#include "core/kube/rest_config.h"

namespace quorv::kube {

struct KubeClientProviderOptions {
  std::string user_agent;
  // Where the credentials are read; the defaults are the process environment and the service-account mount.
  KubeConfigSources kubeconfig;
};

// Builds the API client once, for the whole process, on first use: concurrent first callers wait for the one
// construction, and a failed one is never tried again (every call returns its error).
class KubeClientProvider {
 public:
  KubeClientProvider(config::KubernetesClientConfiguration cfg, KubeClientProviderOptions options = {});

  // The typed client, or "failed to create kube config: ..." / "failed to create kubernetes client: ...".
  Result<std::shared_ptr<Clientset>> Get();
  // The configuration the client was made from, with the same error.
  Result<RestConfig> GetConfig();

  bool out_of_cluster() const { return cfg_.out_of_cluster; }

 private:
  void Build();

  config::KubernetesClientConfiguration cfg_;
  KubeClientProviderOptions options_;
  std::once_flag once_;
  // Written once inside the once guard, read only after it.
  std::optional<RestConfig> config_;
  std::shared_ptr<Clientset> client_;
  Error err_;
};

}  // namespace quorv::kube

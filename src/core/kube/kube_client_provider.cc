#include "core/kube/kube_client_provider.h"

namespace quorv::kube {

KubeClientProvider::KubeClientProvider(config::KubernetesClientConfiguration cfg, KubeClientProviderOptions options)
    : cfg_(cfg), options_(std::move(options)) {}

void KubeClientProvider::Build() {
  auto cfg = NewKubeConfig(cfg_.out_of_cluster, options_.user_agent, options_.kubeconfig);
  if (!cfg) {
    err_ = errors::WithMessage(cfg.error(), "failed to create kube config");
    return;
  }
  config_ = *cfg;
  auto client = Clientset::New(std::move(*cfg));
  if (!client) {
    err_ = errors::WithMessage(client.error(), "failed to create kubernetes client");
    return;
  }
  client_ = std::move(*client);
}

Result<std::shared_ptr<Clientset>> KubeClientProvider::Get() {
  std::call_once(once_, [this] { Build(); });
  if (err_) return Fail(err_);
  return client_;
}

Result<RestConfig> KubeClientProvider::GetConfig() {
  std::call_once(once_, [this] { Build(); });
  if (err_) return Fail(err_);
  return *config_;
}

}  // namespace quorv::kube

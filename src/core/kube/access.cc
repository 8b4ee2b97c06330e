/*
 * Builds the Kubernetes providers in order of dependence, the client provider first, and publishes
 * them in the server context only once every step has succeeded. The context receives plain
 * pointers for use and one shared owner that keeps them alive.
 */
#include "core/kube/access.h"

#include "core/kube/node_meta_provider.h"
#include "core/kube/tunnels.h"

namespace quorv::kube {
namespace {

constexpr std::chrono::seconds kNodeReadTimeout{30};

// Members are destroyed in reverse order, so the providers that were given the client provider's
// pointer go before it does. Keep client_provider first.
struct KubernetesAccess {
  std::unique_ptr<KubeClientProvider> client_provider;
  std::unique_ptr<NodeMetaProvider> node_meta_provider;
  std::unique_ptr<TunnelProviders> tunnel_providers;
};

}  // namespace

Result<component::ComponentPtr> StartKubernetesAccess(const config::KubernetesClientConfiguration& cfg,
                                                      component::ServerContext& ctx,
                                                      KubeClientProviderOptions options) {
  auto access = std::make_shared<KubernetesAccess>();
  const std::string node_name = ctx.env ? ctx.env->kubernetes_node_name : std::string();
  // A user agent set by the caller wins over the one from the environment. This has to happen
  // before options is moved below.
  if (options.user_agent.empty() && ctx.env) options.user_agent = ctx.env->user_agent;
  access->client_provider = std::make_unique<KubeClientProvider>(cfg, std::move(options));
  access->node_meta_provider = std::make_unique<NodeMetaProvider>(access->client_provider.get(), node_name);
  if (!node_name.empty() && cfg.out_of_cluster) {
    std::string local_node;
    auto meta = access->node_meta_provider->Get(core::Context().WithTimeout(kNodeReadTimeout));
    // Failing to read the node is not fatal: it is logged and the tunnels are built with an empty
    // local node name.
    if (!meta) {
      ctx.logger.Info("cannot get local node name", {log::Err(meta.error())});
    } else {
      local_node = meta->name;
    }
    auto tunnels = NewTunnelProviders(access->client_provider.get(), local_node, ctx.logger);
    // Returning here leaves ctx untouched, and access frees what was built so far.
    if (!tunnels) return Fail(errors::Propagate(tunnels.error()));
    access->tunnel_providers = std::move(*tunnels);
  }
  // The pointers are taken before access is moved away. tunnel_providers is null when no tunnels
  // were made.
  ctx.kube_client_provider = access->client_provider.get();
  ctx.node_meta_provider = access->node_meta_provider.get();
  ctx.tunnel_providers = access->tunnel_providers.get();
  ctx.kube_access = std::move(access);
  return component::ComponentPtr();
}

}  // namespace quorv::kube

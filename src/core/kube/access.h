#pragma once

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/kubernetes_config.h"
#include "core/kube/kube_client_provider.h"

namespace quorv::kube {

// The start-up step of Kubernetes access: the client provider and the node metadata provider (both lazy, always
// there), and, for a collector outside the cluster on a named node, the tunnel providers. They register no clean-up
// action: ctx owns them (kube_access) for the server's life. Returns no component.
Result<component::ComponentPtr> StartKubernetesAccess(const config::KubernetesClientConfiguration& cfg,
                                                      component::ServerContext& ctx,
                                                      KubeClientProviderOptions options = {});

}  // namespace quorv::kube

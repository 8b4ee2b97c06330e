#pragma once

#include <functional>
#include <memory>

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/configuration.h"
#include "core/instrument/options.h"
#include "discovery/prometheus_discovery.h"
#include "scrape/tunnel.h"

namespace quorv::kube {
class TunnelProviderFactory;
}

// The start-up of Kubernetes discovery: the "kubernetes_discovery" scraper facade, the discovery processor, the
// kubelet jobs, the main gatherer over pods (and services and endpoint slices) and the gatherers of
// `additionalPodMatching`.
namespace quorv::discovery::kubernetes {

using AppendersBuilder = PrometheusDiscovery::AppendersBuilder;

// The scrape engine's view of the Kubernetes tunnels: a target set's provider, its targets' tunnels.
scrape::TunnelProviderFactory ScrapeTunnelProviders(kube::TunnelProviderFactory* providers);

// With `discovery.kubernetes.enabled` false, logs "kubernetes discovery disabled" and gives no component.
// Otherwise builds and starts everything; the component closes the processor, then stops the gatherers, the
// facade and its appenders. Every failure carries its step's message. On success the context gets the processor
// and the scraper's manager for the debug pages.
Result<component::ComponentPtr> StartKubernetesDiscovery(const config::Configuration& cfg,
                                                         component::ServerContext& ctx,
                                                         const AppendersBuilder& build_appenders);

}  // namespace quorv::discovery::kubernetes

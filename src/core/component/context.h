#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config/dynamic_config_provider.h"
#include "core/env/env.h"
#include "core/instrument/pair/options.h"
#include "core/log/logger.h"

namespace quorv::http {
class Router;
}
namespace quorv::relabel {
class RegexCache;
}
namespace quorv::proto {
class Pool;
}
namespace quorv::delivery::components {
class MetricsBackend;
class GRPCClientConnPool;
}  // namespace quorv::delivery::components
namespace quorv::kube {
class KubeClientProvider;
class NodeMetaProvider;
class TunnelProviders;
}  // namespace quorv::kube
namespace quorv::delivery::metricencoding {
class Encoder;
}
namespace quorv::scrape {
class PrometheusManager;
}
namespace quorv::discovery::kubernetes {
class Processor;
}

// The services the server shares with every start-up step. Declared here, below the subsystems, so that their
// factories can take it without depending on the server; the services themselves are only named.
namespace quorv::component {

// Filled as the start-up goes: a step finds here what the steps before it provided (the metrics backend, the
// regex cache, the encoder, the configuration provider, the default labels) and adds what it provides itself.
// The pointers are owned by the server or by the components that provided them, and stay valid until the
// server has stopped every component.
struct ServerContext {
  boost::asio::any_io_executor executor;  // the server's event loop: HTTP serving and timers
  http::Router* router = nullptr;         // the main listener's routes
  instrument::pair::Options instrument;
  const env::Env* env = nullptr;
  // The environment lookup the run options name (the process environment by default).
  env::EnvVarLoaderFn env_loader;
  log::Logger logger;
  // Relative file names in the configuration are joined to it.
  std::string config_dir;
  std::shared_ptr<proto::Pool> payload_pool;

  // Kubernetes access: both providers are lazy and always exist once their step ran; the tunnel providers only
  // when the collector runs out of cluster on a named node.
  kube::KubeClientProvider* kube_client_provider = nullptr;
  kube::NodeMetaProvider* node_meta_provider = nullptr;
  kube::TunnelProviders* tunnel_providers = nullptr;
  // Owns the three above for the server's life: they have no clean-up of their own.
  std::shared_ptr<void> kube_access;
  // The backend connection pool, for backend types "local" and "gateway" only.
  delivery::components::GRPCClientConnPool* backend_pool = nullptr;

  std::shared_ptr<config::DynamicConfigProvider> config_provider;
  // What the gateway poller calls, in this order, with every changed dynamic configuration: the provider's update
  // first, then what later steps add (the Datadog filter's reload).
  std::vector<std::function<void(const config::DynamicConfiguration&)>> dynamic_config_callbacks;
  delivery::components::MetricsBackend* metrics_backend = nullptr;
  relabel::RegexCache* regex_cache = nullptr;
  // What the scrapers, push endpoints and line protocols encode their payloads with.
  std::shared_ptr<delivery::metricencoding::Encoder> encoder;
  std::map<std::string, std::string> default_labels;
  // What the debug pages read: the scrapers' managers in start order (Prometheus discovery's, then Kubernetes
  // discovery's) and the Kubernetes discovery processor; each stays valid until its component has stopped.
  std::vector<scrape::PrometheusManager*> target_viewers;
  discovery::kubernetes::Processor* kubernetes_processor = nullptr;
};

}  // namespace quorv::component

#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/kube/clientset.h"
#include "core/kube/kube_client_provider.h"
#include "core/log/logger.h"

// Ways into the cluster for a collector that runs outside it: a pod's port forwarded to a free local port, and
// the node's kubelet reached through the API server's node proxy.
namespace quorv::kube {

// What the scrape engine knows of a target from its Kubernetes labels.
struct TunnelTarget {
  std::string namespace_name;
  std::string instance_name;  // the pod name
  int port = 0;
  std::string path;
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // The URL to fetch instead of target_url.
  virtual Result<std::string> PortForward(std::string_view target_url) = 0;
  // Ends the tunnel; called once, after the fetch.
  virtual void Close() = 0;
};

class TunnelProvider {
 public:
  virtual ~TunnelProvider() = default;
  // Never fails; a tunnel that cannot be made fails in PortForward.
  virtual std::unique_ptr<Tunnel> OpenTunnelForTarget(const TunnelTarget& target) = 0;
};

class TunnelProviderFactory {
 public:
  virtual ~TunnelProviderFactory() = default;
  // The node provider for the target sets "kubelet", "cadvisor" and "probes" (exactly), the pod provider for
  // every other name.
  virtual std::shared_ptr<TunnelProvider> ForTargetSet(std::string_view target_set) = 0;
};

// What the tunnels share: the API client and its configuration.
class TunnelClient {
 public:
  static Result<std::shared_ptr<TunnelClient>> NewForClientset(const RestConfig* cfg,
                                                               std::shared_ptr<Clientset> clientset,
                                                               log::Logger logger);
  const std::shared_ptr<Clientset>& clientset() const { return clientset_; }
  const RestConfig& config() const { return cfg_; }
  const log::Logger& logger() const { return logger_; }
  // A pod tunnel; local_port 0 picks a free port when it starts.
  std::unique_ptr<Tunnel> NewTunnel(std::string namespace_name, std::string pod_name, int local_port, int remote_port);

 private:
  TunnelClient(RestConfig cfg, std::shared_ptr<Clientset> clientset, log::Logger logger)
      : cfg_(std::move(cfg)), clientset_(std::move(clientset)), logger_(std::move(logger)) {}
  RestConfig cfg_;
  std::shared_ptr<Clientset> clientset_;
  log::Logger logger_;
};

Result<std::unique_ptr<TunnelProvider>> NewNodeTunnelProvider(const RestConfig* cfg,
                                                              std::shared_ptr<Clientset> clientset,
                                                              std::string node_name, log::Logger logger);
Result<std::unique_ptr<TunnelProvider>> NewPodTunnelProvider(const RestConfig* cfg,
                                                             std::shared_ptr<Clientset> clientset, log::Logger logger);

// The factory the server hands to the scrape engine.
class TunnelProviders final : public TunnelProviderFactory {
 public:
  std::shared_ptr<TunnelProvider> ForTargetSet(std::string_view target_set) override;

 private:
  friend Result<std::unique_ptr<TunnelProviders>> NewTunnelProviders(KubeClientProvider*, std::string, log::Logger);
  std::shared_ptr<TunnelProvider> node_;
  std::shared_ptr<TunnelProvider> pod_;
};

// Both providers over the provider's client; its errors are returned as they are.
Result<std::unique_ptr<TunnelProviders>> NewTunnelProviders(KubeClientProvider* client_provider, std::string node_name,
                                                            log::Logger logger);

// The node-proxy URL of a kubelet path: <host>/api/v1/nodes/<node>/proxy/<path>, slashes joined once.
std::string NodeProxyURL(const Clientset& client, std::string_view node_name, std::string_view path);

// A free local TCP port: listens on port 0, reads the port, closes.
Result<int> GetAvailablePort();

}  // namespace quorv::kube

/*
 * Gives a scraper URLs that work from outside the cluster. For the node target sets nothing is
 * opened: the URL is built from the node name and the target's path and leads through the API
 * server. For other targets a forwarder listens on a local port, and the target's URL keeps its
 * path and query but points at localhost. Control runs from NewTunnelProviders through
 * ForTargetSet and OpenTunnelForTarget to PortForward, and ends with Close.
 */
#include "core/kube/tunnels.h"

#include <absl/synchronization/mutex.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/kube/port_forward.h"

namespace quorv::kube {
namespace {

// Holds no connection: PortForward only formats a string, so Close has nothing to release and the
// URL stays usable after it.
class NodeTunnel final : public Tunnel {
 public:
  NodeTunnel(std::shared_ptr<TunnelClient> client, std::string node_name, std::string path)
      : client_(std::move(client)), node_name_(std::move(node_name)), path_(std::move(path)) {}
  // The given URL is not used: the API server's node proxy reaches the kubelet.
  Result<std::string> PortForward(std::string_view) override {
    return NodeProxyURL(*client_->clientset(), node_name_, path_);
  }
  void Close() override {}

 private:
  std::shared_ptr<TunnelClient> client_;
  std::string node_name_;
  std::string path_;
};

class NodeTunnelProvider final : public TunnelProvider {
 public:
  NodeTunnelProvider(std::shared_ptr<TunnelClient> client, std::string node_name)
      : client_(std::move(client)), node_name_(std::move(node_name)) {}
  std::unique_ptr<Tunnel> OpenTunnelForTarget(const TunnelTarget& target) override {
    return std::make_unique<NodeTunnel>(client_, node_name_, target.path);
  }

 private:
  std::shared_ptr<TunnelClient> client_;
  std::string node_name_;
};

// Chooses the free port and starts the forwarder under one lock, since the port is free only until someone binds
// it: no two tunnels of the process choose at the same time.
absl::Mutex tunnel_mu;

class PodTunnel final : public Tunnel {
 public:
  PodTunnel(std::shared_ptr<TunnelClient> client, std::string ns, std::string pod, int local_port, int remote_port)
      : client_(std::move(client)),
        namespace_(std::move(ns)),
        pod_(std::move(pod)),
        local_port_(local_port),
        remote_port_(remote_port) {}
  // Covers a caller that drops the tunnel without Close; after an earlier Close it finds
  // forwarder_ empty and does nothing.
  ~PodTunnel() override { Close(); }

  Result<std::string> PortForward(std::string_view target_url) override {
    // The provider returns a tunnel even for a target without a pod name, so the check is made
    // here, before the lock is taken or a port is chosen.
    if (pod_.empty()) return Fail(errors::New("pod name is required for port forwarding"));
    std::string path = fmt::format("/api/v1/namespaces/{}/pods/{}/portforward", namespace_, pod_);
    // Held until the return, across both GetAvailablePort and Start, also when the caller fixed
    // the local port. Pod tunnels of the whole process therefore start one after another.
    absl::MutexLock l(&tunnel_mu);
    if (local_port_ == 0) {
      auto port = GetAvailablePort();
      if (!port) return Fail(errors::WithMessage(port.error(), "error getting available port"));
      local_port_ = *port;
    }
    auto fwd = PortForwarder::Start(client_->config(), client_->clientset()->URL(path), local_port_, remote_port_,
                                    client_->logger());
    if (!fwd) {
      return Fail(errors::WithMessagef(fwd.error(), "error starting port forwarding tunnel [{}:{}]", local_port_,
                                       remote_port_));
    }
    forwarder_ = std::move(*fwd);
    return ReplaceHost(target_url, fmt::format("localhost:{}", local_port_));
  }

  void Close() override {
    if (forwarder_) forwarder_->Close();
    forwarder_.reset();
  }

  // The URL with its authority replaced; scheme, path and query kept.
  static std::string ReplaceHost(std::string_view url, const std::string& host) {
    auto scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    return std::string(url.substr(0, start)) + host + std::string(url.substr(end));
  }

 private:
  std::shared_ptr<TunnelClient> client_;
  std::string namespace_;
  std::string pod_;
  int local_port_;
  int remote_port_;
  std::unique_ptr<PortForwarder> forwarder_;
};

class PodTunnelProvider final : public TunnelProvider {
 public:
  explicit PodTunnelProvider(std::shared_ptr<TunnelClient> client) : client_(std::move(client)) {}
  std::unique_ptr<Tunnel> OpenTunnelForTarget(const TunnelTarget& target) override {
    // Local port 0 defers the choice to PortForward, so a tunnel that is opened but not used takes
    // no port.
    return client_->NewTunnel(target.namespace_name, target.instance_name, 0, target.port);
  }

 private:
  std::shared_ptr<TunnelClient> client_;
};

}  // namespace

Result<std::shared_ptr<TunnelClient>> TunnelClient::NewForClientset(const RestConfig* cfg,
                                                                    std::shared_ptr<Clientset> clientset,
                                                                    log::Logger logger) {
  if (!logger.core()) return Fail(errors::New("logger is required"));
  if (!cfg || !clientset) return Fail(errors::New("client is required"));
  // The constructor is private, which rules out make_shared. The configuration is copied here, so
  // the caller's RestConfig need not outlive the call.
  return std::shared_ptr<TunnelClient>(new TunnelClient(*cfg, std::move(clientset), std::move(logger)));
}

std::unique_ptr<Tunnel> TunnelClient::NewTunnel(std::string namespace_name, std::string pod_name, int local_port,
                                                int remote_port) {
  // Tunnels keep their client alive: they may outlive the provider's own reference.
  auto self = std::shared_ptr<TunnelClient>(new TunnelClient(cfg_, clientset_, logger_));
  return std::make_unique<PodTunnel>(std::move(self), std::move(namespace_name), std::move(pod_name), local_port,
                                     remote_port);
}

Result<std::unique_ptr<TunnelProvider>> NewNodeTunnelProvider(const RestConfig* cfg,
                                                              std::shared_ptr<Clientset> clientset,
                                                              std::string node_name, log::Logger logger) {
  auto client = TunnelClient::NewForClientset(cfg, std::move(clientset), std::move(logger));
  if (!client) return Fail(client.error());
  return std::unique_ptr<TunnelProvider>(new NodeTunnelProvider(std::move(*client), std::move(node_name)));
}

Result<std::unique_ptr<TunnelProvider>> NewPodTunnelProvider(const RestConfig* cfg,
                                                             std::shared_ptr<Clientset> clientset, log::Logger logger) {
  auto client = TunnelClient::NewForClientset(cfg, std::move(clientset), std::move(logger));
  if (!client) return Fail(client.error());
  return std::unique_ptr<TunnelProvider>(new PodTunnelProvider(std::move(*client)));
}

std::shared_ptr<TunnelProvider> TunnelProviders::ForTargetSet(std::string_view target_set) {
  if (target_set == "kubelet" || target_set == "cadvisor" || target_set == "probes") return node_;
  return pod_;
}

Result<std::unique_ptr<TunnelProviders>> NewTunnelProviders(KubeClientProvider* client_provider, std::string node_name,
                                                            log::Logger logger) {
  auto cfg = client_provider->GetConfig();
  if (!cfg) return Fail(cfg.error());
  auto client = client_provider->Get();
  if (!client) return Fail(client.error());
  // A pointer to the local cfg is enough, since each TunnelClient copies what it points to.
  // *client is passed as a copy both times, so the two providers share one Clientset.
  auto node = NewNodeTunnelProvider(&*cfg, *client, std::move(node_name), logger);
  if (!node) return Fail(node.error());
  auto pod = NewPodTunnelProvider(&*cfg, *client, logger);
  if (!pod) return Fail(pod.error());
  std::unique_ptr<TunnelProviders> p(new TunnelProviders());
  p->node_ = std::move(*node);
  p->pod_ = std::move(*pod);
  return p;
}

std::string NodeProxyURL(const Clientset& client, std::string_view node_name, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Both "/metrics" and "metrics" give a path that ends in "proxy/metrics"; an empty path leaves
  // it ending in "proxy/".
  return client.URL(fmt::format("/api/v1/nodes/{}/proxy/{}", node_name, path));
}

Result<int> GetAvailablePort() {
  boost::asio::io_context io;
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor a(io);
  a.open(boost::asio::ip::tcp::v4(), ec);
  // Port 0 lets the system choose. Each step runs only if the one before it succeeded, so a single
  // check after listen reports the first error.
  if (!ec) a.bind({boost::asio::ip::tcp::v4(), 0}, ec);
  if (!ec) a.listen(1, ec);
  if (ec) return Fail(errors::Errorf("listen tcp :0: {}", ec.message()));
  int port = a.local_endpoint(ec).port();
  if (ec) return Fail(errors::Errorf("listen tcp :0: {}", ec.message()));
  // The port is already read, so an error from close is ignored. From here on nothing holds the
  // port, which is why PodTunnel keeps tunnel_mu until its forwarder has started.
  a.close(ec);
  return port;
}

}  // namespace quorv::kube

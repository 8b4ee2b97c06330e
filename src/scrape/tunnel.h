#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"

// Kubernetes tunnels for targets that the collector cannot reach directly (it runs outside the cluster).
namespace quorv::scrape {

// What a tunnel needs to reach a target's pod.
struct TunnelTarget {
  std::string Namespace;
  std::string InstanceName;  // the pod name
  int64_t Port = 0;
  std::string Path;
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // The URL to use instead of url.
  virtual Result<std::string> PortForward(std::string_view url) = 0;
  // Called once, when the scrape pass that opened the tunnel ends.
  virtual void Close() = 0;
};

class TunnelProvider {
 public:
  virtual ~TunnelProvider() = default;
  // Does not fail itself; failures surface in PortForward.
  virtual std::unique_ptr<Tunnel> OpenTunnelForTarget(const TunnelTarget& target) = 0;
};

// The tunnel provider for a job (target-set) name.
using TunnelProviderFactory = std::function<std::shared_ptr<TunnelProvider>(std::string_view job_name)>;

}  // namespace quorv::scrape

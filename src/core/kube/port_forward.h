#pragma once

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "core/kube/rest_config.h"
#include "core/log/logger.h"

namespace quorv::kube {

// Forwards connections to a local port on "localhost" to a pod's port, through the API server's port-forward
// sub-resource (SPDY/3.1): one task per forwarder, until Close.
class PortForwarder {
 public:
  // Listens, upgrades the connection at url, and returns once ready; a failure on the way is returned.
  static Result<std::unique_ptr<PortForwarder>> Start(const RestConfig& cfg, const std::string& url, int local_port,
                                                      int remote_port, log::Logger logger);
  virtual ~PortForwarder() = default;
  virtual void Close() = 0;
};

}  // namespace quorv::kube

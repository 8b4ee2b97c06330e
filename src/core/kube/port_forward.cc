#include "core/kube/port_forward.h"

namespace quorv::kube {

Result<std::unique_ptr<PortForwarder>> PortForwarder::Start(const RestConfig&, const std::string&, int, int,
                                                            log::Logger) {
  return Fail(errors::New("port forwarding is not available"));
}

}  // namespace quorv::kube

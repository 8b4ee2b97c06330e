#include "core/service/service.h"

namespace quorv::service {

namespace {

// No service control manager exists on this platform, so every process is one the manager did not start.
class UnavailableDispatcher final : public ServiceDispatcher {
 public:
  Result<void> Run(std::string_view, ServiceHandler&) override {
    // The text Windows gives for ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063).
    return Fail(errors::Plain("The service process could not connect to the service controller."));
  }
};

}  // namespace

std::shared_ptr<ServiceDispatcher> PlatformServiceDispatcher() { return std::make_shared<UnavailableDispatcher>(); }

}  // namespace quorv::service

#pragma once

#include <memory>

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/datadog_config.h"
#include "endpoints/datadog/filter.h"

namespace quorv::endpoints::datadog {

// The start-up step of Datadog forwarding (nothing when the section is disabled): the dynamic name filter from
// the current dynamic configuration, the upstream forwarder, and the intake routes served on the section's own
// listener. The component closes the listener and drains the forwarder.
//
// The gateway poller's callback for new lists is the provider's LoadFromConfig; provider_out, when given,
// receives the provider so that the caller can register it.
Result<component::ComponentPtr> StartDatadogForwarding(
    const config::DatadogForwardingConfiguration& cfg, component::ServerContext& ctx,
    std::shared_ptr<DynamicForwardFilterProvider>* provider_out = nullptr);

}  // namespace quorv::endpoints::datadog

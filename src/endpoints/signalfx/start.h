#pragma once

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/configuration.h"

namespace quorv::endpoints::signalfx {

// The start-up step of the SignalFx endpoint on the main router (nothing when push.signalFX is disabled).
// Failure: "cannot start signalfx handler".
Result<component::ComponentPtr> StartSignalFX(const config::Configuration& cfg, component::ServerContext& ctx);

}  // namespace quorv::endpoints::signalfx

#pragma once

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/configuration.h"

namespace quorv::endpoints::push {

// The start-up step of the push endpoints on the main router, each when its `push` section is enabled, in this
// order: remote write, OpenMetrics import, Prometheus import, OpenMetrics write. Failures: "cannot start prometheus
// remote writes", "cannot start import openmetrics handler", "cannot start import prometheus handler", "cannot
// start openmetrics handler". The routes live as long as the router: no component to stop.
Result<component::ComponentPtr> StartPushEndpoints(const config::Configuration& cfg, component::ServerContext& ctx);

// The step of the Pushgateway routes, the last of the push endpoints, when push.pushgateway is enabled: its metric
// client "pushgateway" (a failure is returned as it is), then the routes (a failure: "cannot start pushgateway
// handlers").
Result<component::ComponentPtr> StartPushgateway(const config::PushEndpointConfiguration& pushgateway,
                                                 component::ServerContext& ctx);

}  // namespace quorv::endpoints::push

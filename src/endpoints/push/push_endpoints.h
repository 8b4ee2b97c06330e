#pragma once

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/configuration.h"

namespace quorv::endpoints::push {

// The start-up step of the push endpoints on the main router, each when its `push` section is enabled, in this
// order: remote write, OpenMetrics import, Prometheus import, OpenMetrics write, Pushgateway. Failures: "cannot
// start prometheus remote writes", "cannot start import openmetrics handler", "cannot start import prometheus
// handler", "cannot start openmetrics handler", "cannot start pushgateway handlers" (the Pushgateway's metric
// client failing is returned as it is). The routes live as long as the router; nothing to stop.
Result<component::ComponentPtr> StartPushEndpoints(const config::Configuration& cfg, component::ServerContext& ctx);

}  // namespace quorv::endpoints::push

#pragma once

#include <optional>

#include "core/config/dynamic_config.h"
#include "gatewaypb/gateway.pb.h"

namespace quorv::wire {

// The dynamic configuration that a gateway answer gives, on top of the static `dynamic` section (absent when the
// file has none, and then the default record applies). The static section is never changed.
// - push timeout: metric_push_timeout when present and convertible, else the legacy whole seconds; applied only
//   when above zero, so an answer without one keeps the starting value;
// - span kill switch: disable_span_collection, whatever its value;
// - Datadog include and exclude lists: the answer's, sorted, so that the gateway's order never counts as a change.
config::DynamicConfiguration FromProto(const std::optional<config::DynamicConfiguration>& static_dynamic,
                                       const ::gateway::GetConfigurationResponse& response);

}  // namespace quorv::wire

#pragma once

#include <string_view>
#include <vector>

#include "core/instrument/scope/scope.h"

namespace quorv::discovery::prometheus::sd {

// The quantiles of every discovery summary, as Prometheus reports its own: the median within 5%, the 90th
// percentile within 1% and the 99th within 0.1%, over the last 10 minutes.
inline const std::vector<instrument::scope::Objective>& SummaryObjectives() {
  static const std::vector<instrument::scope::Objective> kObjectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  return kObjectives;
}

// A summary of durations with those quantiles.
inline instrument::scope::Timer DurationSummary(const instrument::scope::Scope& scope, std::string_view name) {
  return scope.Summary(name, SummaryObjectives());
}

}  // namespace quorv::discovery::prometheus::sd

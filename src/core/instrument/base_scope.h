#pragma once

#include <memory>

#include "base/metrics/scope.h"
#include "core/instrument/scope/scope.h"

namespace quorv::instrument {

// The building blocks' metric scope (caches, pools) over an instrument scope: their sub-scopes, tags, counters
// and gauges are scope's own, so they are reported with everything else in it.
std::shared_ptr<metrics::Scope> NewBaseScope(scope::Scope scope);

}  // namespace quorv::instrument

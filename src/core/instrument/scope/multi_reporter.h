#pragma once

#include <memory>
#include <vector>

#include "core/instrument/scope/reporter.h"

namespace quorv::instrument::scope {

// One reporter that allocates and reports every metric in each of the given reporters, in order.
std::shared_ptr<CachedStatsReporter> NewMultiCachedReporter(
    std::vector<std::shared_ptr<CachedStatsReporter>> reporters);

}  // namespace quorv::instrument::scope

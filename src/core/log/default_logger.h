#pragma once

#include "core/log/logger.h"

namespace quorv::log {

// The process-wide fallback logger, built once on first use: JSON on standard output at Info, times as
// floating-point Unix seconds. Components that were given no logger use it.
const Logger& DefaultLogger();

}  // namespace quorv::log

#pragma once

#include "base/cache/log_func.h"
#include "core/log/logger.h"

namespace quorv::log {

// The caches' log callback over logger: their info and error messages at those levels, with the error under the
// field "error".
cache::LogFunc CacheLogFunc(Logger logger);

}  // namespace quorv::log

#pragma once

#include <functional>
#include <string_view>

#include "base/errors/error.h"

namespace quorv::cache {

// What the caches need of their owner's logger: the owner adapts its structured logger, writing err under the
// key "error" (log::CacheLogFunc does).
enum class LogLevel { kInfo, kError };
using LogFunc = std::function<void(LogLevel level, std::string_view message, const Error& err)>;

}  // namespace quorv::cache

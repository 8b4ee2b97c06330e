/*
 * Adapts a Logger to the caches' log callback: kError stays an error, every other level becomes
 * info, and the lambda owns the logger.
 */
#include "core/log/cache_log.h"

namespace quorv::log {

cache::LogFunc CacheLogFunc(Logger logger) {
  return [logger = std::move(logger)](cache::LogLevel level, std::string_view message, const quorv::Error& err) {
    const Level at = level == cache::LogLevel::kError ? Level::kError : Level::kInfo;
    if (err) {
      logger.Log(at, message, {Err(err)});
    } else {
      logger.Log(at, message);
    }
  };
}

}  // namespace quorv::log

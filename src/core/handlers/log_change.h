#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/errors/error.h"
#include "core/handlers/clock.h"
#include "core/http/router.h"
#include "core/log/logger.h"

namespace quorv::handlers {

inline constexpr std::chrono::seconds kDefaultLogChangeDuration{60};
// Longer requests are cut to this; it also keeps the seconds-to-nanoseconds arithmetic far from overflow.
inline constexpr std::chrono::seconds kMaxLogChangeDuration{7 * 24 * 3600};

// PUT /set_log_level {"log_level": "debug", "duration": 300}: sets the shared level for a while, then puts the
// level it found at construction back. Only the latest accepted change resets, its own duration after it was
// accepted; a refused request changes neither the level nor the pending reset.
class LogChangeHandler {
 public:
  LogChangeHandler(log::AtomicLevel level, std::vector<log::Logger> loggers, std::shared_ptr<Clock> clock);
  ~LogChangeHandler();
  LogChangeHandler(const LogChangeHandler&) = delete;
  LogChangeHandler& operator=(const LogChangeHandler&) = delete;

  void ServeHTTP(http::Request& request, http::Response& response);
  // Drops a pending reset; the level stays where it is.
  void Stop();
  log::Level original_level() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Builds the handler over the level (its current value is the one resets go back to) and routes PUT and POST
// /set_log_level to it; POST is refused by the handler with a clear answer. loggers announce the changes.
Result<std::shared_ptr<LogChangeHandler>> RegisterLogChangeEndpoint(log::AtomicLevel level, http::Router& router,
                                                                    std::vector<log::Logger> loggers,
                                                                    std::shared_ptr<Clock> clock);

}  // namespace quorv::handlers

#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/errors/error.h"
#include "core/log/logger.h"

namespace quorv::service {

// An open event-log source, as the service host holds it: a logger is put over it, and it is released when
// the service ends.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual Result<void> Close() = 0;
};

// Opens event-log sources by name on the local machine.
class EventLogOpener {
 public:
  virtual ~EventLogOpener() = default;
  virtual Result<std::shared_ptr<EventLog>> Open(std::string_view source) = 0;
};

// Makes the logger that writes to the event log: logger's name, fields and level, with its output replaced by
// event_log.
using EventLoggerFn =
    std::function<Result<log::Logger>(const log::Logger& logger, const std::shared_ptr<EventLog>& event_log)>;

}  // namespace quorv::service

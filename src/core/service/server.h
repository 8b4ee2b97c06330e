#pragma once

#include <functional>
#include <memory>

#include "base/errors/error.h"
#include "core/log/logger.h"

namespace quorv::service {

// What the host runs: Run starts the server, waits for its interrupt and stops it; it returns the start-up
// error, or nothing once the server has stopped.
class Server {
 public:
  virtual ~Server() = default;
  virtual Result<void> Run() = 0;
};

// Builds the server over the logger the host gives it (in service mode, the event-log logger).
using ServerFactory = std::function<Result<std::unique_ptr<Server>>(const log::Logger& logger)>;

}  // namespace quorv::service

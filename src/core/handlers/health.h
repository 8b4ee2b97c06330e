#pragma once

#include <atomic>
#include <memory>

#include "base/errors/error.h"
#include "core/http/router.h"
#include "core/log/logger.h"

namespace quorv::handlers {

// GET /health: 200 {"status":"ok"} at any time. GET /ready: 200 {"status":"ready","errors":null} once ready is
// true, else 500 {"status":"not_ready","errors":null}. The server sets ready when its start-up has finished.
Result<void> RegisterHealthAndReadyRoutes(log::Logger logger, std::shared_ptr<const std::atomic<bool>> ready,
                                          http::Router& router);

}  // namespace quorv::handlers

#pragma once

#include "core/http/handler.h"
#include "core/log/logger.h"

namespace quorv::handlers {

// A router handle that calls handler and ignores the path parameters (they stay readable in request.params).
http::RouterHandle ConvertToRouterHandler(http::Handler handler);

// The same, but an exception thrown by handler is caught: "handler panicked" is logged at Error with the fields
// "error" and "stackTrace", and the answer becomes a plain 500 in place of whatever the handler had built, so a
// failed handler never passes for a success.
http::RouterHandle ConvertToRouterHandlerWithPanicRecovery(log::Logger logger, http::Handler handler);

}  // namespace quorv::handlers

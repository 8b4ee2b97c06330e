/*
 * Adapts a two-argument handler to the router's handle type by moving it into the returned
 * closure, which owns it from then on. The recovering variant also turns an exception from the
 * handler into a log entry and a new answer.
 */
#include "core/handlers/router_handler.h"

#include <exception>

namespace quorv::handlers {

http::RouterHandle ConvertToRouterHandler(http::Handler handler) {
  return [handler = std::move(handler)](http::Request& request, http::Response& response, const http::Params&) {
    handler(request, response);
  };
}

http::RouterHandle ConvertToRouterHandlerWithPanicRecovery(log::Logger logger, http::Handler handler) {
  return [logger = std::move(logger), handler = std::move(handler)](http::Request& request, http::Response& response,
                                                                    const http::Params&) {
    std::string what;
    try {
      handler(request, response);
      return;
    } catch (const std::exception& e) {
      // Copied, because the text behind what() may die with the exception when the catch block
      // ends.
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    // The stack at the catch: the handler's own frames are gone, the task that ran it is what is left.
    Error here = errors::New(what);
    const auto* stack = errors::ErrStackTrace(here);
    logger.Error("handler panicked",
                 {log::String("error", what), log::String("stackTrace", stack ? stack->Format() : std::string())});
    // Must come before the error is written, or the 500 text would follow whatever the handler
    // wrote before it threw.
    response.Reset();
    http::PlainTextError(response, "Internal Server Error", 500);
  };
}

}  // namespace quorv::handlers

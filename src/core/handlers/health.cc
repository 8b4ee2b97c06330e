/*
 * Serves one fixed answer and one that depends on a shared atomic flag. The flag is read again on
 * each /ready request, so a store made after registration shows up in the next answer.
 */
#include "core/handlers/health.h"

#include <nlohmann/json.hpp>

#include "core/handlers/router_handler.h"

namespace quorv::handlers {
namespace {

// The /ready body; "errors" is never filled.
std::string ReadyBody(std::string_view status) {
  nlohmann::ordered_json body;
  body["status"] = status;
  body["errors"] = nullptr;
  return body.dump();
}

}  // namespace

Result<void> RegisterHealthAndReadyRoutes(log::Logger logger, std::shared_ptr<const std::atomic<bool>> ready,
                                          http::Router& router) {
  // Refused before a route is added, because the /ready handler dereferences the flag unchecked.
  if (!ready) return Fail(errors::Errorf("readiness flag is required"));
  auto health = router.GET("/health", ConvertToRouterHandler([](http::Request&, http::Response& response) {
                             response.Write(R"({"status":"ok"})");
                           }));
  if (!health) return health;
  // The captured copy of the pointer keeps the flag alive for as long as the route exists.
  return router.GET("/ready", ConvertToRouterHandler([logger, ready](http::Request&, http::Response& response) {
                      bool is_ready = ready->load(std::memory_order_acquire);
                      try {
                        // Built before the status is set, so a throw ends in a bare 500 without
                        // half an answer.
                        response.body() = ReadyBody(is_ready ? "ready" : "not_ready");
                      } catch (const std::exception& e) {
                        logger.Error("failed to marshall response", {log::String("error", e.what())});
                        response.body().clear();
                        response.SetStatus(500);
                        return;
                      }
                      response.SetStatus(is_ready ? 200 : 500);
                    }));
}

}  // namespace quorv::handlers

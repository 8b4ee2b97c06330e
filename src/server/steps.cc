/*
 * Runs start-up steps in order and keeps the components they hand back in a stack, so that
 * shutdown, or a failed step, stops the newest first.
 */
#include "server/steps.h"

namespace quorv::server {

Result<void> StartedComponents::Start(const std::vector<Step>& steps, const config::Configuration& cfg,
                                      component::ServerContext& ctx) {
  for (const Step& step : steps) {
    logger_.Debug("start-up step", {log::String("step", step.name)});
    auto started = step.start(cfg, ctx);
    if (!started) {
      Stop();
      return Fail(started.error());
    }
    // A step with nothing to stop gives an empty pointer, which is not stored, so Stop can call
    // through its entries without a check.
    if (*started) started_.push_back(std::move(*started));
  }
  return {};
}

void StartedComponents::Stop() {
  while (!started_.empty()) {
    component::ComponentPtr c = std::move(started_.back());
    started_.pop_back();
    if (Error err = c->Stop()) {
      logger_.Warn("error during shutdown", {log::Err(err), log::String("component", c->Name())});
    } else {
      logger_.Debug("stopped", {log::String("component", c->Name())});
    }
  }
}

}  // namespace quorv::server

#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/configuration.h"
#include "core/log/logger.h"

namespace quorv::server {

// One start-up step: takes the sections it needs from the loaded configuration and the context, and gives the
// component it started, or nothing to stop.
using StepFactory =
    std::function<Result<component::ComponentPtr>(const config::Configuration& cfg, component::ServerContext& ctx)>;

struct Step {
  std::string_view name;
  StepFactory start;
};

// The components the start-up steps started, stopped in reverse.
class StartedComponents {
 public:
  explicit StartedComponents(log::Logger logger) : logger_(std::move(logger)) {}
  ~StartedComponents() { Stop(); }
  StartedComponents(const StartedComponents&) = delete;
  StartedComponents& operator=(const StartedComponents&) = delete;

  // Runs the steps in order. The first failure stops every component started so far, last first, and is
  // returned as the step gave it; no later step runs.
  Result<void> Start(const std::vector<Step>& steps, const config::Configuration& cfg, component::ServerContext& ctx);
  // Stops the components from the last started to the first, each once; a failure logs "error during shutdown"
  // and the rest are still stopped. A component is released as soon as it has stopped. Later calls do nothing.
  void Stop();

 private:
  log::Logger logger_;
  std::vector<component::ComponentPtr> started_;
};

}  // namespace quorv::server

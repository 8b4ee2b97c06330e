#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/configuration.h"

namespace quorv::lines {
class GraphiteHandler;
}

namespace quorv::endpoints::debug {

// The start-up step of the debug pages, the last before readiness. Nothing with `debug.disabled`. With
// `debug.listenAddress` set the pages get a router and a listener of their own ("could not start debug HTTP
// listener: <address>" when it cannot be opened); else they go on the main router. The views are the context's
// target viewers and Kubernetes processor and the given line-protocol handlers; raw_cfg is the file as read. A
// failure to start the pages is "cannot start debug server: <cause>". The component stops the pages first, so that
// nothing they read is used after its own component has stopped, then closes their listener.
Result<component::ComponentPtr> StartDebugPages(const config::Configuration& cfg, component::ServerContext& ctx,
                                                const std::string& raw_cfg,
                                                const std::vector<std::shared_ptr<lines::GraphiteHandler>>& handlers);

}  // namespace quorv::endpoints::debug

/*
 * Wraps a gatherer in a callable that gathers anew on each call, reports an error if there is one,
 * and writes whatever families came back.
 */
#include "core/instrument/prom/handler.h"

#include <atomic>

namespace quorv::instrument::prom {

RenderFunc NewExpositionRenderer(std::shared_ptr<const Gatherer> gatherer, std::function<void(const Error&)> on_error) {
  // The last body's size, to allocate the next one at once.
  auto last_size = std::make_shared<std::atomic<size_t>>(0);
  return [gatherer = std::move(gatherer), on_error = std::move(on_error), last_size] {
    GatherResult r = gatherer->Gather();
    if (r.error && on_error) on_error(r.error);
    std::string body;
    // Only a capacity hint, so relaxed order is enough even when renders overlap.
    body.reserve(last_size->load(std::memory_order_relaxed) + 1024);
    WriteText(r.families, &body);
    last_size->store(body.size(), std::memory_order_relaxed);
    return body;
  };
}

}  // namespace quorv::instrument::prom

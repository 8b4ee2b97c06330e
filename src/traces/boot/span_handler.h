#pragma once

#include <functional>
#include <memory>

#include "traces/boot/boot.h"
#include "traces/spanhandler/client.h"

namespace quorv::traces::boot {

// The one span-handler client of the process and its closer.
struct SpanHandlerChoice {
  std::shared_ptr<spanhandler::SpanHandlerClient> client;
  std::function<void()> closer;
};

// The client of the configured mode: log-only (spans.logSpansOnly), the test address (spans.testSpanHandlerAddress)
// or the backend connection pool.
SpanHandlerChoice NewSpanHandlerClient(const BootOpts& opts);

// Starts the backend sync over client, filling the options' sources; the result cancels it.
std::function<void()> StartBackendSync(std::shared_ptr<const BootOpts> opts,
                                       std::shared_ptr<spanhandler::SpanHandlerClient> client);

}  // namespace quorv::traces::boot

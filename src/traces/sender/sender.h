#pragma once

#include <memory>

#include "core/context.h"
#include "wire/slimspan/slim_span.h"

namespace quorv::traces::sender {

using wire::slimspan::Batch;
// A batch is built once by the converter and never changed afterwards, so queues and sends share it.
using BatchPtr = std::shared_ptr<const Batch>;

// Where the span consumer hands each batch: queued at once, never waiting for room.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual void EnqueueBatch(const core::Context& ctx, BatchPtr batch) = 0;
};

}  // namespace quorv::traces::sender

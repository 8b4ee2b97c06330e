#pragma once

#include <memory>

#include "base/bytes/buffer.h"

namespace quorv::bytes {

// A pool of byte buffers; safe for concurrent use, never waits.
class Pool {
 public:
  virtual ~Pool() = default;
  // An idle buffer (empty) or a new one.
  virtual Buffer Get() = 0;
  // Applies the Reset rule, then keeps the buffer for reuse.
  virtual void Put(Buffer b) = 0;
};

std::unique_ptr<Pool> NewPool(int init_cap, int max_cap);

}  // namespace quorv::bytes

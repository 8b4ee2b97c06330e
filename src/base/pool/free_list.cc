#include "base/pool/free_list.h"

namespace quorv::pool::internal {

size_t ThreadShardHint() {
  // Threads take consecutive numbers on first use, so a handful of busy threads land on different shards.
  static std::atomic<size_t> next{0};
  thread_local size_t hint = next.fetch_add(1, std::memory_order_relaxed);
  return hint;
}

}  // namespace quorv::pool::internal

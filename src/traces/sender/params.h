#pragma once

#include <chrono>
#include <cstdint>

#include "traces/sender/config_source.h"

namespace quorv::traces::sender {

inline constexpr std::chrono::seconds kDefaultSendTimeout{10};
inline constexpr int32_t kDefaultMaxQueueLength = 1000;
inline constexpr int32_t kDefaultWorkerPoolSize = 1000;
inline constexpr int32_t kDefaultSendMaxMessageSize = 4194304;

// The parameters one best-effort sender runs with: the backend's values where they are usable, else the defaults.
struct ResolvedParams {
  std::chrono::milliseconds send_timeout{kDefaultSendTimeout};
  int32_t max_queue_length = kDefaultMaxQueueLength;
  int32_t worker_pool_size = kDefaultWorkerPoolSize;
  int32_t send_message_max_size_bytes = kDefaultSendMaxMessageSize;
};

// A deadline is used when above 0 (NaN is not): its seconds times 1000 in single precision, truncated to whole
// milliseconds. The sizes are used when at least 1.
ResolvedParams Resolve(const SpanBatchSenderConfig& cfg);

// The six fields compared as a check does: the deadline as a float (so NaN never equals), the rest exactly.
bool SameParams(const SpanBatchSenderConfig& a, const SpanBatchSenderConfig& b);

}  // namespace quorv::traces::sender

/*
 * Turns the backend's raw parameters into usable ones, field by field, and tells whether two raw
 * sets differ.
 */
#include "traces/sender/params.h"

namespace quorv::traces::sender {

ResolvedParams Resolve(const SpanBatchSenderConfig& cfg) {
  ResolvedParams p;
  if (float seconds = cfg.client_deadline_seconds; seconds > 0) {
    // 2.5 s gives 2500 ms. The cap is tested before the cast because a float beyond int64_t,
    // infinity included, has no defined conversion.
    float millis = seconds * 1000.0F;
    // Beyond what fits, a deadline that never comes in practice.
    p.send_timeout = millis >= 1.0e12F ? std::chrono::milliseconds(int64_t(1e12))
                                       : std::chrono::milliseconds(static_cast<int64_t>(millis));
  }
  if (cfg.max_queue_length >= 1) p.max_queue_length = cfg.max_queue_length;
  if (cfg.worker_pool_size >= 1) p.worker_pool_size = cfg.worker_pool_size;
  if (cfg.send_message_max_size_bytes >= 1) p.send_message_max_size_bytes = cfg.send_message_max_size_bytes;
  return p;
}

bool SameParams(const SpanBatchSenderConfig& a, const SpanBatchSenderConfig& b) {
  // Raw values are compared, so a queue length going from 0 to -1 counts as a change though both
  // resolve to 1000.
  return a.client_deadline_seconds == b.client_deadline_seconds && a.max_queue_length == b.max_queue_length &&
         a.worker_pool_size == b.worker_pool_size && a.use_gzip_compression == b.use_gzip_compression &&
         a.send_message_max_size_bytes == b.send_message_max_size_bytes && a.send_max_retries == b.send_max_retries;
}

}  // namespace quorv::traces::sender

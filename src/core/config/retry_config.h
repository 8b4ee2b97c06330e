#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorv::config {

// The `retry` key of every source that sends metrics: whether its failed payloads are spooled to the retry
// buffer, and for how long.
struct RetryConfiguration {
  bool disabled = false;
  uint64_t ttl_in_seconds = 0;  // 0: the buffer's ingestionBuffering.retry.defaultTTLInSeconds
};

template <class V>
void Describe(V& v, RetryConfiguration& c) {
  v("disabled", c.disabled);
  v("ttlInSeconds", c.ttl_in_seconds);
}

// `ingestionBuffering.retry`: the on-disk retry buffer.
struct RetryBufferConfiguration {
  static constexpr uint64_t kDefaultTTLSeconds = 90;
  static constexpr int64_t kDefaultMaxBufferSizeMB = 512;
  static constexpr std::string_view kDirectoryPattern = "quorvcollector_retrybuffer";

  std::optional<bool> enabled;
  std::string directory;
  uint64_t default_ttl_in_seconds = 0;
  int64_t max_buffer_size_mb = 0;
  uint32_t max_batches_per_second = 0;  // passed on as it is; the buffer applies its own default

  // True unless explicitly false.
  bool EnabledOrDefault() const;
  // defaultTTLInSeconds (90 when 0) as a duration, saturated at the largest duration.
  std::chrono::nanoseconds TTLOrDefault() const;
  // maxBufferSizeMB (512 when below 1) in bytes, saturated at the largest 64-bit value.
  int64_t MaxBufferSizeOrDefault() const;
};

template <class V>
void Describe(V& v, RetryBufferConfiguration& c) {
  v("enabled", c.enabled);
  v("directory", c.directory);
  v("defaultTTLInSeconds", c.default_ttl_in_seconds);
  v("maxBufferSizeMB", c.max_buffer_size_mb);
  v("maxBatchesPerSecond", c.max_batches_per_second);
}

// Where a retry buffer keeps its files: `directory` when set, as it is; else a new directory in the system's
// temporary directory, named from "quorvcollector_retrybuffer" and a random suffix. Without `directory` every call
// makes another directory, so it is resolved once, where the buffer is built.
Result<std::string> ResolveRetryBufferDirectory(const RetryBufferConfiguration& cfg);

struct IngestionBufferingConfiguration {
  RetryBufferConfiguration retry;
};

template <class V>
void Describe(V& v, IngestionBufferingConfiguration& c) {
  v("retry", c.retry);
}

}  // namespace quorv::config

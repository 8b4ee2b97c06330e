/*
 * Gives unset retry buffer settings their defaults, caps results that would overflow, and creates
 * a temporary directory when none is configured.
 */
#include "core/config/retry_config.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/config/duration.h"

namespace quorv::config {

bool RetryBufferConfiguration::EnabledOrDefault() const { return enabled.value_or(true); }

Result<std::string> ResolveRetryBufferDirectory(const RetryBufferConfiguration& cfg) {
  if (!cfg.directory.empty()) return cfg.directory;
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  // Without a usable system setting, /tmp is tried; mkdtemp then reports any real problem.
  if (ec) tmp = "/tmp";
  std::string pattern = (tmp / std::string(RetryBufferConfiguration::kDirectoryPattern)).string() + "XXXXXX";
  // Replaces the six X in place, so `pattern` itself holds the new directory's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Saved first, because the formatting calls may change errno.
    int e = errno;
    return Fail(errors::Errorf("mkdtemp {}: {}", pattern, std::strerror(e)));
  }
  return pattern;
}

std::chrono::nanoseconds RetryBufferConfiguration::TTLOrDefault() const {
  uint64_t seconds = default_ttl_in_seconds == 0 ? kDefaultTTLSeconds : default_ttl_in_seconds;
  return SaturatingMultiply(std::chrono::seconds(1), seconds);
}

int64_t RetryBufferConfiguration::MaxBufferSizeOrDefault() const {
  constexpr int64_t kMiB = 1 << 20;
  int64_t mb = max_buffer_size_mb < 1 ? kDefaultMaxBufferSizeMB : max_buffer_size_mb;
  // Dividing the limit avoids overflow in the check itself.
  if (mb > std::numeric_limits<int64_t>::max() / kMiB) return std::numeric_limits<int64_t>::max();
  return mb * kMiB;
}

}  // namespace quorv::config

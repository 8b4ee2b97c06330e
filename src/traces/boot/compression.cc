/*
 * Checks the span compression settings and keeps the chosen gzip level in one process-wide atomic,
 * which is read without the lock.
 */
#include "traces/boot/compression.h"

#include <absl/synchronization/mutex.h>

#include <atomic>

namespace quorv::traces::boot {
namespace {

ABSL_CONST_INIT absl::Mutex gzp_mtx(absl::kConstInit);
std::atomic<int> gzip_level{-1};

}  // namespace

Error MaybeRegisterCompression(const config::SpansCompressionConfiguration& compression) {
  std::string_view format = compression.format.String();
  // An empty format passes and is resolved by GetOrDefaultFormat below.
  if (!format.empty() && !compression.format.Valid()) {
    return errors::Errorf("invalid compression config '{{Enabled:{} Format:{}}}'", compression.enabled, format);
  }
  if (!compression.enabled) return {};
  absl::MutexLock lock(&gzp_mtx);
  std::string chosen = compression.GetOrDefaultFormat();
  // Stays -1 for "gzip", the valid format that has no branch here.
  int level = -1;
  if (chosen == "gzip_best_speed") {
    level = 1;
  } else if (chosen == "gzip_best_compression") {
    level = 9;
  }
  gzip_level.store(level);
  return {};
}

int GzipCompressionLevel() { return gzip_level.load(); }

}  // namespace quorv::traces::boot

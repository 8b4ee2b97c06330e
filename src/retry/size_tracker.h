#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "base/errors/error.h"
#include "base/metrics/scope.h"

namespace quorv::retry {

// Counts the payload bytes and records of the files not yet deleted, and of the current file, against the buffer's
// limit. Only payload bytes count: headers, framing and series descriptions are left out, so the files on disk are
// somewhat larger. Safe for concurrent use.
class CommitLogSizeTracker {
 public:
  CommitLogSizeTracker(int64_t max_commit_log_size, const std::shared_ptr<metrics::Scope>& scope);

  // Takes n bytes when the total stays strictly below the limit: true when the record fits, false (nothing
  // changed) when it does not.
  Result<bool> TrackWrite(int64_t n);
  // Gives back the n bytes of a write that failed after TrackWrite.
  Error UntrackWrite(int64_t n);
  // The bytes and records of the current file; both start again at 0.
  std::pair<int64_t, int64_t> RotateFile();
  // A deleted file: its bytes and records leave the totals (nothing changes when that would go below 0).
  void DeleteFile(int64_t rows, int64_t size);
  void UpdateMetrics();

  int64_t CommitLogSize() const;
  int64_t CommitLogEntryCount() const;

 private:
  mutable absl::Mutex mu_;
  int64_t commit_log_size_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t commit_log_entry_count_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t current_file_size_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t current_file_writes_ ABSL_GUARDED_BY(mu_) = 0;
  const int64_t max_commit_log_size_;
  std::shared_ptr<metrics::Gauge> bytes_;
  std::shared_ptr<metrics::Gauge> length_;
};

}  // namespace quorv::retry

/*
 * Keeps two sets of counts under one mutex: the totals over the files still held, which the limit
 * is checked against, and the counts of the current file alone. A tracked write raises both, a
 * rotation clears only the second, and a deletion lowers only the first. The gauges are written
 * nowhere but in UpdateMetrics.
 */
#include "retry/size_tracker.h"

namespace quorv::retry {

CommitLogSizeTracker::CommitLogSizeTracker(int64_t max_commit_log_size, const std::shared_ptr<metrics::Scope>& scope)
    : max_commit_log_size_(max_commit_log_size),
      bytes_(scope->Gauge("retry_buffer_bytes")),
      length_(scope->Gauge("retry_buffer_length")) {}

Result<bool> CommitLogSizeTracker::TrackWrite(int64_t n) {
  absl::MutexLock l(&mu_);
  const int64_t next = commit_log_size_ + n;
  if (next < 0) {
    return Fail(errors::Errorf("trackwrite: new commitlog size < 0: oldSize={},newSize={},writeSize={}",
                               commit_log_size_, next, n));
  }
  if (next >= max_commit_log_size_) return false;
  commit_log_size_ = next;
  current_file_size_ += n;
  ++current_file_writes_;
  ++commit_log_entry_count_;
  return true;
}

Error CommitLogSizeTracker::UntrackWrite(int64_t n) {
  absl::MutexLock l(&mu_);
  const int64_t next = commit_log_size_ - n;
  if (next < 0) {
    return errors::Errorf("untrackWrite: new commitlog size < 0: oldSize={},newSize={},writeSize={}",
                          commit_log_size_, next, n);
  }
  commit_log_size_ = next;
  // Only the total is checked against 0, so a write has to be given back before the RotateFile
  // that hands out its file's counts; after it these two would become negative.
  current_file_size_ -= n;
  --current_file_writes_;
  --commit_log_entry_count_;
  return {};
}

std::pair<int64_t, int64_t> CommitLogSizeTracker::RotateFile() {
  absl::MutexLock l(&mu_);
  // Bytes first, then records, while DeleteFile takes the records first. The totals stay as they
  // are: the rotated file counts until DeleteFile is given these numbers.
  const std::pair<int64_t, int64_t> out{current_file_size_, current_file_writes_};
  current_file_size_ = 0;
  current_file_writes_ = 0;
  return out;
}

void CommitLogSizeTracker::DeleteFile(int64_t rows, int64_t size) {
  absl::MutexLock l(&mu_);
  const int64_t next = commit_log_size_ - size;
  if (next < 0) return;
  commit_log_size_ = next;
  commit_log_entry_count_ -= rows;
}

void CommitLogSizeTracker::UpdateMetrics() {
  absl::MutexLock l(&mu_);
  bytes_->Update(static_cast<double>(commit_log_size_));
  length_->Update(static_cast<double>(commit_log_entry_count_));
}

int64_t CommitLogSizeTracker::CommitLogSize() const {
  absl::MutexLock l(&mu_);
  return commit_log_size_;
}

int64_t CommitLogSizeTracker::CommitLogEntryCount() const {
  absl::MutexLock l(&mu_);
  return commit_log_entry_count_;
}

}  // namespace quorv::retry

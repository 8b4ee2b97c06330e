#pragma once

#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/errors/error.h"
#include "retry/commitlog/chunk.h"
#include "retry/commitlog/encoder.h"
#include "retry/commitlog/options.h"
#include "retry/commitlog/types.h"

namespace quorv::retry::commitlog {

// Writes one commit-log file at a time: Open starts the next file with its log-info record, each Write appends a
// log-entry record (describing its series the first time the series occurs in the file), and records leave in
// checksummed chunks whenever the buffer of FlushSize bytes fills or is flushed. Used by one task at a time.
class Writer {
 public:
  Writer(FlushFn flush_fn, Options opts, FileOpener open_file = OpenPosixFile);

  // Creates the next file; "commit log writer already open" while a file is open.
  Result<CommitLogFile> Open();
  Error Write(const Series& series, const Datapoint& datapoint, Unit unit, const Annotation& annotation);
  Error Flush(bool sync);
  // Whether bytes wait in the buffer for the next flush; none means every record so far is in the file.
  bool HasBuffered() const { return buffer_.Buffered() > 0; }
  // Flushes with a sync and closes the file; nothing when no file is open. A failed flush leaves the file open.
  Error Close();
  void SetOnFlush(FlushFn fn) { chunk_writer_.SetOnFlush(std::move(fn)); }

 private:
  Error WriteRecord(msgpack::Bytes record);
  bool Seen(uint64_t index) const;
  void MarkSeen(uint64_t index);
  void ClearSeen();

  Options opts_;
  FileOpener open_file_;
  ChunkWriter chunk_writer_;
  BufferedWriter buffer_;
  Encoder log_encoder_;
  std::vector<uint8_t> log_encoder_buff_;
  std::vector<uint8_t> metadata_encoder_buff_;
  // Series already described in the current file: a bit per unique index for the small indices the retry buffer
  // uses, a set for any larger one, so that a stray large index cannot make the bit set huge.
  std::vector<uint64_t> seen_;
  absl::flat_hash_set<uint64_t> seen_large_;
};

}  // namespace quorv::retry::commitlog

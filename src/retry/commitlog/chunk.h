#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "retry/commitlog/msgpack.h"

// Chunks of a commit-log file: a 12-byte little-endian header (data length, Adler-32 of those 4 bytes, Adler-32 of
// the data) and the data, a piece of the record stream. Records are varint-length-prefixed and may span chunks.
namespace quorv::retry::commitlog {

inline constexpr size_t kChunkHeaderSize = 12;
// Bounds on what a reader allocates for. The writer's records stay far below them (the retry buffer caps its
// payloads), so a length above one can only come from a damaged file.
inline constexpr uint64_t kMaxChunkLength = uint64_t{1} << 30;
inline constexpr uint64_t kMaxRecordLength = uint64_t{1} << 30;

// "commit log reader encountered chunk size checksum mismatch", for either checksum.
const Error& ErrCommitLogReaderChunkSizeChecksumMismatch();

// The file a chunk writer writes to. The writer of a real log opens a POSIX file; tests hand in failing ones.
class File {
 public:
  virtual ~File() = default;
  // All of b, or an error.
  virtual Error Write(msgpack::Bytes b) = 0;
  virtual Error Sync() = 0;
  virtual Error Close() = 0;
};

// Opens a file for reading and writing, created with mode and truncated to empty.
using FileOpener = std::function<Result<std::unique_ptr<File>>(const std::string& path, mode_t mode)>;
Result<std::unique_ptr<File>> OpenPosixFile(const std::string& path, mode_t mode);

// Called after every chunk write with its outcome (no error, or the write's or the sync's error).
using FlushFn = std::function<void(const Error&)>;

// Writes one chunk per call, header and data in one write, syncing each chunk when asked to.
class ChunkWriter {
 public:
  ChunkWriter(FlushFn flush_fn, bool fsync) : flush_fn_(std::move(flush_fn)), fsync_(fsync) {}

  // The number of data bytes written (header excluded), or the chunk's error (also handed to the flush callback).
  Result<size_t> Write(msgpack::Bytes data);
  void Reset(std::unique_ptr<File> file) { file_ = std::move(file); }
  // Closes the file and forgets it, also when closing fails.
  Error Close();
  bool IsOpen() const { return file_ != nullptr; }
  Error Sync();
  void SetOnFlush(FlushFn fn) { flush_fn_ = std::move(fn); }

 private:
  std::unique_ptr<File> file_;
  FlushFn flush_fn_;
  std::vector<uint8_t> buff_;
  bool fsync_;
};

// A fixed-size buffer in front of a chunk writer: each flush is one chunk. A write that does not fit fills the
// buffer and flushes it; with nothing buffered, a write larger than the buffer goes out as a chunk of its own. The
// first chunk failure is kept: later writes and flushes return it without writing, until Reset.
class BufferedWriter {
 public:
  explicit BufferedWriter(size_t size) : buf_(size) {}

  void Reset(ChunkWriter* w);
  Error Write(msgpack::Bytes p);
  Error Flush();
  size_t Buffered() const { return n_; }
  size_t Available() const { return buf_.size() - n_; }

 private:
  std::vector<uint8_t> buf_;
  size_t n_ = 0;
  ChunkWriter* w_ = nullptr;
  Error err_;
};

// Serves the record stream of a file: checks each chunk and hands out its data, opening the next chunk as needed.
// Memory grows only with data actually read, so a damaged length costs at most the bytes that really follow it.
class ChunkReader {
 public:
  // The read buffer holds max(flush_size, 16) bytes.
  explicit ChunkReader(int flush_size);

  // Reads from fd (not owned) from its start; nothing pending.
  void Reset(int fd);
  // Fills out as far as the stream goes. Returns how many bytes were copied; when that is less than asked, also
  // the error that stopped it: ErrEOF at a chunk boundary or inside a header, ErrUnexpectedEOF inside a chunk's
  // data, the checksum error, a read error.
  size_t Read(std::span<uint8_t> out, Error& err);
  Result<uint8_t> ReadByte();

 private:
  Error ReadHeader();
  // Makes at least n bytes available in the read buffer where the file has them; false at the end of the file.
  Result<bool> Fill(size_t n);
  // Copies up to out.size() bytes of the file, buffered bytes first; 0 at the end of the file.
  Result<size_t> ReadFile(std::span<uint8_t> out);

  int fd_ = -1;
  std::vector<uint8_t> buffer_;
  size_t r_ = 0;
  size_t w_ = 0;
  std::vector<uint8_t> chunk_data_;
  size_t chunk_pos_ = 0;
  size_t chunk_end_ = 0;
};

// Reads one record (its varint length, then its bytes) into buf, which grows as the bytes arrive. ErrEOF when the
// stream ends before the record begins, ErrUnexpectedEOF when it ends inside it.
Result<msgpack::Bytes> ReadRecord(ChunkReader& r, std::vector<uint8_t>& buf);

// The record's length as an unsigned LEB128 varint; returns its size (at most 10).
size_t PutUvarint(uint8_t* out, uint64_t v);

}  // namespace quorv::retry::commitlog

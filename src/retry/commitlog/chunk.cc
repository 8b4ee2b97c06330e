/*
 * Frames the commit log's bytes into checksummed chunks and turns such a file back into records.
 * On the way out, BufferedWriter gathers bytes and hands them to ChunkWriter, which puts a header
 * in front and writes both to the File. On the way in, ChunkReader loads one chunk at a time,
 * verifies it, and serves the payloads as one continuous stream from which ReadRecord takes
 * length-prefixed records. Chunk borders follow the buffer and not the records, so a record may
 * span several chunks.
 */
#include "retry/commitlog/chunk.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "retry/commitlog/decoder.h"

namespace quorv::retry::commitlog {
namespace {

// Each piece continues from the previous sum, so the result equals that of a single pass. Empty
// input gives Adler-32's starting value, 1.
uint32_t Adler32(msgpack::Bytes b) {
  uLong a = adler32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; chunks stay below 4 GiB, but feed it in pieces all the same.
  while (!b.empty()) {
    const size_t n = std::min<size_t>(b.size(), 1U << 30);
    a = adler32(a, b.data(), static_cast<uInt>(n));
    b = b.subspan(n);
  }
  return static_cast<uint32_t>(a);
}

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The next size of a buffer that holds `have` bytes of `want`: its capacity doubled until it exceeds what it holds,
// never beyond want, so memory follows the bytes that arrive rather than a length read from the file.
size_t GrownSize(size_t capacity, size_t have, size_t want) {
  // At least 1, because doubling zero would never end. With capacity 4096 and want 10000, the
  // sizes run 4096, 8192, 10000 as the buffer fills.
  size_t cap = std::max<size_t>(capacity, 1);
  while (cap <= have) cap *= 2;
  return std::min(cap, want);
}

Error Errno(const char* op, const std::string& path, int err) {
  return errors::Errorf("{} {}: {}", op, path, std::strerror(err));
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Write(msgpack::Bytes b) override {
    while (!b.empty()) {
      // write may accept only part of the bytes, so the loop goes on with the rest, and it repeats
      // a call that a signal interrupted.
      const ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errno("write", path_, errno);
      }
      b = b.subspan(static_cast<size_t>(n));
    }
    return {};
  }

  Error Sync() override {
    if (::fsync(fd_) != 0) return Errno("sync", path_, errno);
    return {};
  }

  Error Close() override {
    // Cleared before the call so that the destructor does not close the number again, even after a
    // failure; by then it could belong to another file.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Errno("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

const Error& ErrCommitLogReaderChunkSizeChecksumMismatch() {
  static const Error e = errors::Plain("commit log reader encountered chunk size checksum mismatch");
  return e;
}

Result<std::unique_ptr<File>> OpenPosixFile(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errno("open", path, errno));
  return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
}

// The header is three little-endian 32-bit words: the data's length, the checksum of those four
// length bytes, and the checksum of the data. Five bytes of data thus start with 05 00 00 00. The
// returned count leaves the header out.
Result<size_t> ChunkWriter::Write(msgpack::Bytes data) {
  buff_.resize(kChunkHeaderSize + data.size());
  PutLE32(buff_.data(), static_cast<uint32_t>(data.size()));
  PutLE32(buff_.data() + 4, Adler32({buff_.data(), 4}));
  PutLE32(buff_.data() + 8, Adler32(data));
  std::copy(data.begin(), data.end(), buff_.begin() + kChunkHeaderSize);
  Error err = file_ ? file_->Write(buff_) : errors::New("commit log chunk writer has no file");
  if (!err && fsync_) err = file_->Sync();
  // Called on success and failure alike, and after the sync, so with fsync_ set a clear error
  // means the data was synced too. It must come before err is moved from below.
  if (flush_fn_) flush_fn_(err);
  if (err) return Fail(errors::Propagate(std::move(err)));
  return data.size();
}

Error ChunkWriter::Close() {
  if (!file_) return {};
  Error err = file_->Close();
  // Dropped even when closing failed, so a second Close succeeds without doing anything and later
  // writes report that there is no file.
  file_.reset();
  return errors::Propagate(std::move(err));
}

Error ChunkWriter::Sync() {
  if (!file_) return errors::New("commit log chunk writer has no file");
  return errors::Propagate(file_->Sync());
}

// Throws away bytes not yet flushed and clears the remembered error, so flush first if they
// matter.
void BufferedWriter::Reset(ChunkWriter* w) {
  w_ = w;
  n_ = 0;
  err_ = {};
}

Error BufferedWriter::Flush() {
  // The first failed write sticks: until Reset, every Flush and Write that gets this far returns
  // it instead of appending behind a possibly torn chunk.
  if (err_) return err_;
  if (n_ == 0) return {};
  if (w_ == nullptr) return errors::New("commit log writer is not open");
  auto r = w_->Write({buf_.data(), n_});
  if (!r) {
    err_ = r.error();
    return err_;
  }
  n_ = 0;
  return {};
}

Error BufferedWriter::Write(msgpack::Bytes p) {
  if (w_ == nullptr) return errors::New("commit log writer is not open");
  while (p.size() > Available() && !err_) {
    if (n_ == 0) {
      // Nothing buffered: a write larger than the whole buffer goes out as one chunk, uncopied.
      auto r = w_->Write(p);
      if (!r) {
        err_ = r.error();
        break;
      }
      p = {};
    } else {
      // Tops the buffer up before flushing. With 8 bytes of room in all, 6 used and 5 arriving, 2
      // are copied, a chunk of 8 goes out and 3 stay buffered.
      const size_t n = Available();
      std::copy_n(p.begin(), n, buf_.begin() + static_cast<ptrdiff_t>(n_));
      n_ += n;
      p = p.subspan(n);
      (void)Flush();
    }
  }
  // Flush's result was ignored in the loop because err_ keeps it; it surfaces here.
  if (err_) return err_;
  std::copy(p.begin(), p.end(), buf_.begin() + static_cast<ptrdiff_t>(n_));
  n_ += p.size();
  return {};
}

// The floor of 16 leaves room for a whole header, which Fill must be able to hold at once.
ChunkReader::ChunkReader(int flush_size) : buffer_(std::max(flush_size, 16)) {
  chunk_data_.reserve(static_cast<size_t>(std::max(flush_size, 1)));
}

void ChunkReader::Reset(int fd) {
  fd_ = fd;
  r_ = w_ = 0;
  chunk_pos_ = chunk_end_ = 0;
}

// Makes n unread bytes available, or returns false if the file ends first. n must not exceed the
// buffer, or read would be asked for zero bytes and its 0 taken for the end.
Result<bool> ChunkReader::Fill(size_t n) {
  if (w_ - r_ >= n) return true;
  if (r_ > 0) {
    std::copy(buffer_.begin() + static_cast<ptrdiff_t>(r_), buffer_.begin() + static_cast<ptrdiff_t>(w_),
              buffer_.begin());
    w_ -= r_;
    r_ = 0;
  }
  while (w_ < n) {
    const ssize_t got = ::read(fd_, buffer_.data() + w_, buffer_.size() - w_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::Errorf("read: {}", std::strerror(errno)));
    }
    if (got == 0) return false;
    w_ += static_cast<size_t>(got);
  }
  return true;
}

// May return fewer bytes than asked for; 0 for a non-empty span means the end of the file.
// Buffered bytes go first, since reading past them would break the order.
Result<size_t> ChunkReader::ReadFile(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  if (r_ < w_) {
    const size_t n = std::min(out.size(), w_ - r_);
    std::copy_n(buffer_.begin() + static_cast<ptrdiff_t>(r_), n, out.begin());
    r_ += n;
    return n;
  }
  if (out.size() >= buffer_.size()) {
    // Large reads skip the buffer.
    for (;;) {
      const ssize_t got = ::read(fd_, out.data(), out.size());
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(errors::Errorf("read: {}", std::strerror(errno)));
    }
  }
  auto more = Fill(1);
  if (!more) return Fail(more.error());
  if (!*more) return 0;
  return ReadFile(out);
}

Error ChunkReader::ReadHeader() {
  auto full = Fill(kChunkHeaderSize);
  if (!full) return errors::Propagate(full.error());
  // A header cut short reads as the normal end, just like no header at all.
  if (!*full) return ErrEOF();
  const uint8_t* h = buffer_.data() + r_;
  // The length is checked on its own before it decides how much to read.
  if (Adler32({h, 4}) != GetLE32(h + 4)) return errors::Propagate(ErrCommitLogReaderChunkSizeChecksumMismatch());
  const uint32_t len = GetLE32(h);
  const uint32_t want_checksum = GetLE32(h + 8);
  r_ += kChunkHeaderSize;
  chunk_pos_ = chunk_end_ = 0;
  if (len > kMaxChunkLength) {
    return errors::Errorf("commit log reader encountered a chunk of {} bytes, above the limit of {}", len,
                          kMaxChunkLength);
  }
  // The data buffer grows by doubling, and only as far as the file really holds data.
  size_t got = 0;
  while (got < len) {
    if (chunk_data_.size() <= got) chunk_data_.resize(GrownSize(chunk_data_.capacity(), got, len));
    auto n = ReadFile({chunk_data_.data() + got, std::min<size_t>(chunk_data_.size(), len) - got});
    if (!n) return errors::Propagate(n.error());
    // A header with no data behind it also counts as the end, while data that breaks off midway is
    // an error.
    if (*n == 0) return got == 0 ? ErrEOF() : errors::Propagate(ErrUnexpectedEOF());
    got += *n;
  }
  if (Adler32({chunk_data_.data(), len}) != want_checksum) {
    return errors::Propagate(ErrCommitLogReaderChunkSizeChecksumMismatch());
  }
  // Set only after the checksum matched, so Read never hands out bytes of a chunk that failed.
  chunk_end_ = len;
  return {};
}

// Returns fewer bytes than asked for only together with an error, and the count still covers what
// was copied before it. An empty chunk just leads on to the next header.
size_t ChunkReader::Read(std::span<uint8_t> out, Error& err) {
  size_t copied = 0;
  while (copied < out.size()) {
    if (chunk_pos_ == chunk_end_) {
      if (Error e = ReadHeader()) {
        err = std::move(e);
        return copied;
      }
      continue;
    }
    const size_t n = std::min(out.size() - copied, chunk_end_ - chunk_pos_);
    std::copy_n(chunk_data_.begin() + static_cast<ptrdiff_t>(chunk_pos_), n,
                out.begin() + static_cast<ptrdiff_t>(copied));
    chunk_pos_ += n;
    copied += n;
  }
  return copied;
}

Result<uint8_t> ChunkReader::ReadByte() {
  uint8_t b = 0;
  Error err;
  if (Read({&b, 1}, err) == 1) return b;
  return Fail(std::move(err));
}

// The result views buf and holds until buf is next changed. buf never shrinks here, so one buffer
// can serve many records.
Result<msgpack::Bytes> ReadRecord(ChunkReader& r, std::vector<uint8_t>& buf) {
  uint64_t len = 0;
  for (int i = 0;; ++i) {
    auto b = r.ReadByte();
    if (!b) {
      // Ending before the first byte of a record is the file's normal end.
      if (i > 0 && errors::Is(b.error(), ErrEOF())) return Fail(errors::Propagate(ErrUnexpectedEOF()));
      return Fail(errors::Propagate(b.error()));
    }
    // The tenth byte lands at bit 63, leaving room for a single bit. The check also ends the loop,
    // as a tenth byte with its continuation bit set is above 1.
    if (i == 9 && *b > 1) return Fail(errors::New("commit log reader encountered a record length above 64 bits"));
    len |= static_cast<uint64_t>(*b & 0x7f) << (7 * i);
    if ((*b & 0x80) == 0) break;
  }
  if (len > kMaxRecordLength) {
    return Fail(errors::Errorf("commit log reader encountered a record of {} bytes, above the limit of {}", len,
                               kMaxRecordLength));
  }
  size_t got = 0;
  while (got < len) {
    if (buf.size() <= got) buf.resize(GrownSize(buf.capacity(), got, len));
    Error err;
    got += r.Read({buf.data() + got, std::min<size_t>(buf.size(), len) - got}, err);
    if (err) {
      // The length promised more bytes, so even a clean end of file is unexpected here.
      if (errors::Is(err, ErrEOF())) return Fail(errors::Propagate(ErrUnexpectedEOF()));
      return Fail(errors::Propagate(std::move(err)));
    }
  }
  return msgpack::Bytes(buf.data(), len);
}

// Low seven bits first, with the top bit set on all but the last byte: 300 becomes AC 02. out
// needs room for up to 10 bytes.
size_t PutUvarint(uint8_t* out, uint64_t v) {
  size_t i = 0;
  while (v >= 0x80) {
    out[i++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  out[i++] = static_cast<uint8_t>(v);
  return i;
}

}  // namespace quorv::retry::commitlog

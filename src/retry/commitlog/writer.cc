/*
 * Encodes entries in memory, puts a length before each and passes them through a buffer to a chunk
 * writer, which owns the open file. Open has to succeed before Write: it makes the directory,
 * picks the next file and queues the log info. Write consults the set of seen indices to decide
 * whether an entry must carry its series' description. Close flushes, syncs and empties that set,
 * so that the next file describes its series anew.
 */
#include "retry/commitlog/writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "retry/commitlog/files.h"

namespace quorv::retry::commitlog {
namespace {

constexpr size_t kEncoderBuffSize = 16384;
// Room for this many series before the bit set grows; it grows up to kMaxSeenBits.
constexpr size_t kInitialSeenBits = 65600;
// Larger indices go to the hash set, so the bit set needs at most 2^24 / 8 bytes, which is 2 MiB.
constexpr uint64_t kMaxSeenBits = uint64_t{1} << 24;

const Error& ErrCommitLogWriterAlreadyOpen() {
  static const Error e = errors::Plain("commit log writer already open");
  return e;
}

size_t BufferSize(int flush_size) { return flush_size < 1 ? 4096 : static_cast<size_t>(flush_size); }

// Clearing alone would keep the capacity, so a buffer that has grown is swapped for a new one and
// its memory is released.
void FreshBuffer(std::vector<uint8_t>& b) {
  if (b.capacity() != kEncoderBuffSize) {
    std::vector<uint8_t> fresh;
    fresh.reserve(kEncoderBuffSize);
    b.swap(fresh);
  }
  b.clear();
}

// mkdir -p with the mode for every directory it creates.
Error MakeDirs(const std::string& dir, mode_t mode) {
  std::string path;
  size_t i = 0;
  while (i <= dir.size()) {
    // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one, from the leading slash, is
    // passed over.
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    path = dir.substr(0, j);
    i = j + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
      return errors::Errorf("mkdir {}: {}", path, std::strerror(errno));
    }
  }
  // EEXIST also comes back when a plain file holds the name, so the loop alone does not prove that
  // a directory is there.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errors::Errorf("mkdir {}: not a directory", dir);
  return {};
}

// A null identifier becomes no value, which differs from an identifier of zero length.
OptBytes BytesOfID(const ident::ID* id) {
  if (id == nullptr) return std::nullopt;
  return id->Bytes();
}

}  // namespace

// The strategy and the flush size are read from opts_, since opts has been moved from by then. The
// bit set starts with 65600 / 64 + 1 = 1026 words, enough for indices up to 65663.
Writer::Writer(FlushFn flush_fn, Options opts, FileOpener open_file)
    : opts_(std::move(opts)),
      open_file_(std::move(open_file)),
      chunk_writer_(std::move(flush_fn), opts_.Strategy() == Strategy::kWriteWait),
      buffer_(BufferSize(opts_.FlushSize())),
      seen_(kInitialSeenBits / 64 + 1) {
  log_encoder_buff_.reserve(kEncoderBuffSize);
  metadata_encoder_buff_.reserve(kEncoderBuffSize);
}

Result<CommitLogFile> Writer::Open() {
  if (chunk_writer_.IsOpen()) return Fail(errors::Propagate(ErrCommitLogWriterAlreadyOpen()));
  // A large write may have grown them; a new file starts with buffers of the usual size.
  FreshBuffer(log_encoder_buff_);
  FreshBuffer(metadata_encoder_buff_);

  const FilesystemOptions& fs = opts_.FilesystemOptions();
  if (Error e = MakeDirs(CommitLogsDir(fs.FilePathPrefix()), fs.NewDirectoryMode())) {
    return Fail(errors::Propagate(std::move(e)));
  }
  auto next = NextFile(opts_);
  if (!next) return Fail(errors::Propagate(next.error()));

  log_encoder_.Reset();
  // Encoded before the file is created, so a failure here leaves no empty file behind.
  if (Error e = log_encoder_.EncodeLogInfo({.Index = next->Index})) return Fail(errors::Propagate(std::move(e)));

  auto file = open_file_(next->FilePath, fs.NewFileMode());
  if (!file) return Fail(errors::Propagate(file.error()));
  // From here on the writer counts as open; the returns above leave it closed, and Open can be
  // called again.
  chunk_writer_.Reset(std::move(*file));
  buffer_.Reset(&chunk_writer_);

  // The log info stays buffered: it reaches the file with the first flush.
  if (Error e = WriteRecord(log_encoder_.Bytes())) {
    (void)Close();
    return Fail(std::move(e));
  }
  return *std::move(next);
}

Error Writer::Write(const Series& series, const Datapoint& datapoint, Unit unit, const Annotation& annotation) {
  const auto now = opts_.ClockOptions().NowFn() ? opts_.ClockOptions().NowFn()() : std::chrono::system_clock::now();
  const int64_t create = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();

  const bool describe = !Seen(series.UniqueIndex);
  OptBytes metadata;
  if (describe) {
    metadata_encoder_buff_.clear();
    schema::LogMetadata m{.ID = BytesOfID(series.ID),
                          .Namespace = BytesOfID(series.Namespace),
                          .Shard = series.Shard,
                          .EncodedTags = series.EncodedTags};
    if (Error e = EncodeLogMetadataFast(metadata_encoder_buff_, m)) return e;
    // The entry borrows these bytes, so they need a buffer of their own that stays unchanged until
    // the entry is encoded.
    metadata = msgpack::Bytes(metadata_encoder_buff_);
  }

  log_encoder_buff_.clear();
  schema::LogEntry entry{.Index = series.UniqueIndex,
                         .Create = create,
                         .Metadata = metadata,
                         .Timestamp = datapoint.TimestampNanos,
                         .Value = datapoint.Value,
                         .Unit = unit.raw(),
                         .Annotation = annotation};
  if (Error e = EncodeLogEntryFast(log_encoder_buff_, entry)) return e;
  if (Error e = WriteRecord(log_encoder_buff_)) return e;
  // Only a record that was taken describes its series: after a failure the next write describes it again.
  if (describe) MarkSeen(series.UniqueIndex);
  return {};
}

// With a buffer of 4096 bytes of which 4000 are taken, a 100-byte record needs 101 bytes with its
// prefix and finds 96, so the 4000 leave first.
Error Writer::WriteRecord(msgpack::Bytes record) {
  // A 64-bit varint carries seven bits a byte and so takes ten bytes at most.
  uint8_t prefix[10];
  const size_t prefix_len = PutUvarint(prefix, record.size());
  // A record that fits the buffer never spans chunks: flush first when it would not fit behind what is buffered.
  if (buffer_.Buffered() > 0 && buffer_.Available() < prefix_len + record.size()) {
    if (Error e = buffer_.Flush()) return errors::Propagate(std::move(e));
  }
  if (Error e = buffer_.Write({prefix, prefix_len})) return errors::Propagate(std::move(e));
  if (Error e = buffer_.Write(record)) return errors::Propagate(std::move(e));
  return {};
}

Error Writer::Flush(bool sync) {
  if (Error e = buffer_.Flush()) return errors::Propagate(std::move(e));
  if (sync) return errors::Propagate(chunk_writer_.Sync());
  return {};
}

Error Writer::Close() {
  if (!chunk_writer_.IsOpen()) return {};
  if (Error e = Flush(true)) return e;
  // The result is held back so that the seen indices are cleared even when closing fails.
  Error err = chunk_writer_.Close();
  ClearSeen();
  return errors::Propagate(std::move(err));
}

bool Writer::Seen(uint64_t index) const {
  if (index >= kMaxSeenBits) return seen_large_.contains(index);
  const uint64_t word = index / 64;
  // Index 100 is bit 36 of word 1. A word past the end was never marked, so a lookup does not grow
  // the vector.
  return word < seen_.size() && ((seen_[word] >> (index % 64)) & 1) != 0;
}

void Writer::MarkSeen(uint64_t index) {
  if (index >= kMaxSeenBits) {
    seen_large_.insert(index);
    return;
  }
  const uint64_t word = index / 64;
  // Index 70000 lies in word 1093 and grows the vector to 1094 words; the added ones are zero, so
  // their indices start unseen.
  if (word >= seen_.size()) seen_.resize(word + 1);
  seen_[word] |= uint64_t{1} << (index % 64);
}

void Writer::ClearSeen() {
  std::fill(seen_.begin(), seen_.end(), 0);
  seen_large_.clear();
}

}  // namespace quorv::retry::commitlog

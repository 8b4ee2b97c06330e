/*
 * Builds the settings records of the commit log and checks them. Setter functions fill a small
 * input struct, and the New functions turn it into a record, creating and initialising the default
 * pools that were not handed in. The records' own setters, generated by one macro, work on a copy,
 * so calls are chained and the result has to be kept. Building does not validate: Validate is a
 * separate call that returns the first rule broken.
 */
#include "retry/commitlog/options.h"

#include <sched.h>
#include <xxhash.h>

#include <cstdlib>
#include <thread>

namespace quorv::retry::commitlog {
namespace {

class XXHasher final : public IndexEntryHasher {
 public:
  int64_t HashIndexEntry(std::span<const uint8_t> id, std::span<const uint8_t> encoded_tags,
                         int64_t data_checksum) const override {
    // Unsigned arithmetic lets the sum wrap without undefined behaviour. Both hashes use seed 0;
    // changing the seed, a factor or the order of the terms changes each result, so hashes
    // computed earlier would no longer match.
    const uint64_t h = 7ULL * 31 * 31 * 31 + 31ULL * 31 * XXH64(id.data(), id.size(), 0) +
                       31ULL * XXH64(encoded_tags.data(), encoded_tags.size(), 0) +
                       static_cast<uint64_t>(data_checksum);
    return static_cast<int64_t>(h);
  }
};

// Prefers the affinity mask, which can allow fewer processors than the machine has. If the call
// fails, the hardware count is used, and since that may be 0 when unknown, the result is at least
// 1.
int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// Like the functions after it, builds its error on the first call and then returns the same
// object, with no dependence on the order in which static objects are initialised.
const Error& ErrFlushIntervalNegative() {
  static const Error e = errors::Plain("flush interval must be non-negative");
  return e;
}
const Error& ErrBlockSizeNotPositive() {
  static const Error e = errors::Plain("block size must be a positive duration");
  return e;
}
const Error& ErrReadConcurrencyNotPositive() {
  static const Error e = errors::Plain("read concurrency must be a positive integer");
  return e;
}
const Error& ErrFailureCallbackMissing() {
  static const Error e = errors::Plain("failure callback must be non-nil if FailureStrategyCallback is used");
  return e;
}
const Error& ErrTagEncoderPoolNotSet() {
  static const Error e = errors::Plain("tag encoder pool is not set");
  return e;
}
const Error& ErrTagDecoderPoolNotSet() {
  static const Error e = errors::Plain("tag decoder pool is not set");
  return e;
}

// The default sizes sit exactly on this limit: with 4 processors they are 4096 and 512, a ratio of
// 8, which Validate accepts.
constexpr double kMaxBacklogQueueSizeToQueueChannelSizeRatio = 8.0;

// Copies the record, changes one field of the copy and returns it.
#define QUORV_SETTER(Class, Name, Type, field) \
  Class Class::Set##Name(Type v) const {       \
    Class o = *this;                           \
    o.field = std::move(v);                    \
    return o;                                  \
  }

}  // namespace

// The hasher has no fields and its one method is const, so a single instance can be shared by many
// option records.
std::shared_ptr<const IndexEntryHasher> NewXXHasher() { return std::make_shared<XXHasher>(); }

DecodingOptions::DecodingOptions() : hasher_(NewXXHasher()) {}
// Types named like a getter are written with their namespace in these lines, because inside the
// class the plain name finds the getter.
QUORV_SETTER(DecodingOptions, AllocDecodedBytes, bool, alloc_decoded_bytes_)
QUORV_SETTER(DecodingOptions, IndexEntryHasher, std::shared_ptr<const commitlog::IndexEntryHasher>, hasher_)

const std::string& DefaultFilePathPrefix() {
  // The lambda runs on the first call only, so later changes to TMPDIR have no effect. An unset
  // and an empty variable both give /tmp.
  static const std::string prefix = [] {
    const char* d = std::getenv("TMPDIR");
    return std::string(d != nullptr && *d != '\0' ? d : "/tmp");
  }();
  return prefix;
}

QUORV_SETTER(FilesystemOptions, ClockOptions, timeunit::Options, clock_opts_)
QUORV_SETTER(FilesystemOptions, InstrumentOptions, instrument::Options, instrument_opts_)
QUORV_SETTER(FilesystemOptions, DecodingOptions, commitlog::DecodingOptions, decoding_opts_)
QUORV_SETTER(FilesystemOptions, FilePathPrefix, std::string, file_path_prefix_)
QUORV_SETTER(FilesystemOptions, NewFileMode, mode_t, new_file_mode_)
QUORV_SETTER(FilesystemOptions, NewDirectoryMode, mode_t, new_directory_mode_)
QUORV_SETTER(FilesystemOptions, WriterBufferSize, int, writer_buffer_size_)
QUORV_SETTER(FilesystemOptions, TagEncoderPool, std::shared_ptr<serialize::TagEncoderPool>, tag_encoder_pool_)
QUORV_SETTER(FilesystemOptions, TagDecoderPool, std::shared_ptr<serialize::TagDecoderPool>, tag_decoder_pool_)

Error FilesystemOptions::Validate() const {
  // A default-constructed record has neither pool and fails here; NewFilesystemOptions sets both.
  if (!tag_encoder_pool_) return errors::Propagate(ErrTagEncoderPoolNotSet());
  if (!tag_decoder_pool_) return errors::Propagate(ErrTagDecoderPoolNotSet());
  return {};
}

FilesystemOption WithTagEncoderPool(std::shared_ptr<serialize::TagEncoderPool> p) {
  // The pool is copied out of the closure, not moved, so one option can be applied to several
  // inputs. A null pool has the same effect as leaving the option out.
  return [p = std::move(p)](FilesystemOptionsInput& in) { in.TagEncoderPool = p; };
}

FilesystemOption WithTagDecodePool(std::shared_ptr<serialize::TagDecoderPool> p) {
  return [p = std::move(p)](FilesystemOptionsInput& in) { in.TagDecoderPool = p; };
}

FilesystemOptions NewFilesystemOptions(const std::vector<FilesystemOption>& setters) {
  FilesystemOptionsInput in;
  // Setters run in the order given, so a later one replaces what an earlier one stored.
  for (const auto& s : setters) s(in);
  auto encoders = in.TagEncoderPool;
  // A default pool is created only when none was given, and Init runs before the pool goes into
  // the record. A pool from the caller is used as it is, without Init.
  if (!encoders) {
    encoders = serialize::NewTagEncoderPool(serialize::NewTagEncoderOptions());
    encoders->Init();
  }
  auto decoders = in.TagDecoderPool;
  if (!decoders) {
    decoders = serialize::NewTagDecoderPool(serialize::NewTagDecoderOptions());
    decoders->Init();
  }
  // Fields not set here, such as the file modes, the writer buffer size and the decoding options,
  // keep the defaults of their declarations.
  return FilesystemOptions()
      .SetClockOptions(timeunit::NewOptions())
      .SetInstrumentOptions(instrument::NewOptions())
      .SetFilePathPrefix(DefaultFilePathPrefix())
      .SetTagEncoderPool(std::move(encoders))
      .SetTagDecoderPool(std::move(decoders));
}

int DefaultBacklogQueueSize() {
  // Computed once, so each Options record built in this process starts with the same size even if
  // the affinity changes later.
  static const int n = UsableProcessors() * 1024;
  return n;
}

int DefaultBacklogQueueChannelSize() {
  // The factor is the inverse of the ratio limit, and the two have to be changed together or the
  // default options would fail Validate.
  return static_cast<int>(static_cast<double>(DefaultBacklogQueueSize()) * 0.125);
}

QUORV_SETTER(Options, ClockOptions, timeunit::Options, clock_opts_)
QUORV_SETTER(Options, InstrumentOptions, instrument::Options, instrument_opts_)
QUORV_SETTER(Options, BlockSize, Duration, block_size_)
QUORV_SETTER(Options, FilesystemOptions, commitlog::FilesystemOptions, fs_opts_)
QUORV_SETTER(Options, Strategy, commitlog::Strategy, strategy_)
QUORV_SETTER(Options, FlushSize, int, flush_size_)
QUORV_SETTER(Options, FlushInterval, Duration, flush_interval_)
QUORV_SETTER(Options, BacklogQueueSize, int, backlog_queue_size_)
QUORV_SETTER(Options, BacklogQueueChannelSize, int, backlog_queue_channel_size_)
QUORV_SETTER(Options, BytesPool, std::shared_ptr<pool::CheckedBytesPool>, bytes_pool_)
QUORV_SETTER(Options, IdentifierPool, std::shared_ptr<ident::Pool>, ident_pool_)
QUORV_SETTER(Options, ReadConcurrency, int, read_concurrency_)
QUORV_SETTER(Options, FailureStrategy, commitlog::FailureStrategy, failure_mode_)
QUORV_SETTER(Options, FailureCallback, commitlog::FailureCallback, failure_callback_)

Error Options::Validate() const {
  // Zero is accepted; only a negative interval fails.
  if (flush_interval_ < Duration::zero()) return errors::Propagate(ErrFlushIntervalNegative());
  // Duration counts nanoseconds, so this rejects zero and negative block sizes.
  if (block_size_ < Duration(1)) return errors::Propagate(ErrBlockSizeNotPositive());
  if (read_concurrency_ < 1) return errors::Propagate(ErrReadConcurrencyNotPositive());
  // Dividing as doubles keeps the fraction: 4097 / 512 is just over 8 and fails, where integer
  // division would give 8 and pass. Raising the queue size alone above its default therefore
  // fails, and the channel size has to grow with it.
  const double ratio = static_cast<double>(backlog_queue_size_) / static_cast<double>(backlog_queue_channel_size_);
  if (ratio > kMaxBacklogQueueSizeToQueueChannelSizeRatio) {
    return errors::Errorf("BacklogQueueSize / BacklogQueueChannelSize ratio must be at most: {:f}, but was: {:f}",
                          kMaxBacklogQueueSizeToQueueChannelSizeRatio, ratio);
  }
  // The callback matters only for this strategy; with the others a missing one is accepted.
  if (failure_mode_ == FailureStrategy::kCallback && !failure_callback_) {
    return errors::Propagate(ErrFailureCallbackMissing());
  }
  return {};
}

Option WithFileSystemOptions(FilesystemOptions o) {
  // A given record replaces the default as a whole and is not merged with it, so its pools have to
  // be set already.
  return [o = std::move(o)](OptionsInput& in) { in.FilesystemOptions = o; };
}

Option WithIdentPoolOptions(ident::PoolOptions o) {
  return [o = std::move(o)](OptionsInput& in) { in.IdentPoolOptions = o; };
}

Options NewOptions(const OptionsInput& input) {
  std::shared_ptr<pool::CheckedBytesPool> bytes = pool::NewCheckedBytesPool();
  // Init comes before the identifier pool is built on this pool. The same bytes pool also goes
  // into the record below, where it may be moved from because NewPool has already received it.
  bytes->Init();
  std::shared_ptr<ident::Pool> idents = ident::NewPool(bytes, input.IdentPoolOptions.value_or(ident::PoolOptions{}));
  return Options()
      .SetClockOptions(timeunit::NewOptions())
      .SetInstrumentOptions(instrument::NewOptions())
      .SetFilesystemOptions(input.FilesystemOptions ? *input.FilesystemOptions : NewFilesystemOptions())
      .SetBytesPool(std::move(bytes))
      .SetIdentifierPool(std::move(idents));
}

// A call without arguments lands here because of the default argument. After the setters have run,
// the other overload does the building.
Options NewOptions(const std::vector<Option>& setters) {
  OptionsInput in;
  for (const auto& s : setters) s(in);
  return NewOptions(in);
}

}  // namespace quorv::retry::commitlog

#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/ident/identifier_pool.h"
#include "base/pool/checked_bytes.h"
#include "base/serialize/decoder.h"
#include "base/serialize/encoder.h"
#include "base/timeunit/clock_options.h"
#include "core/instrument/options.h"

namespace quorv::retry::commitlog {

using Duration = std::chrono::nanoseconds;

// Hashes an index entry for the index-file checksum test.
class IndexEntryHasher {
 public:
  virtual ~IndexEntryHasher() = default;
  virtual int64_t HashIndexEntry(std::span<const uint8_t> id, std::span<const uint8_t> encoded_tags,
                                 int64_t data_checksum) const = 0;
};

// 7·31³ + 31²·xxHash64(id) + 31·xxHash64(tags) + checksum, wrapping.
std::shared_ptr<const IndexEntryHasher> NewXXHasher();

// Options of the object decoder: immutable, each setter returns a changed copy.
class DecodingOptions {
 public:
  DecodingOptions();
  bool AllocDecodedBytes() const { return alloc_decoded_bytes_; }
  DecodingOptions SetAllocDecodedBytes(bool v) const;
  const std::shared_ptr<const commitlog::IndexEntryHasher>& IndexEntryHasher() const { return hasher_; }
  DecodingOptions SetIndexEntryHasher(std::shared_ptr<const commitlog::IndexEntryHasher> v) const;

 private:
  bool alloc_decoded_bytes_ = false;
  std::shared_ptr<const commitlog::IndexEntryHasher> hasher_;
};

// The operating system's temporary directory, read once.
const std::string& DefaultFilePathPrefix();
inline constexpr mode_t kDefaultNewFileMode = 0666;
inline constexpr mode_t kDefaultNewDirectoryMode = 0755;
inline constexpr int kDefaultWriterBufferSize = 65536;

// Where commit-log files go and with which permissions. Immutable: each setter returns a changed copy.
class FilesystemOptions {
 public:
  const timeunit::Options& ClockOptions() const { return clock_opts_; }
  FilesystemOptions SetClockOptions(timeunit::Options v) const;
  const instrument::Options& InstrumentOptions() const { return instrument_opts_; }
  FilesystemOptions SetInstrumentOptions(instrument::Options v) const;
  const commitlog::DecodingOptions& DecodingOptions() const { return decoding_opts_; }
  FilesystemOptions SetDecodingOptions(commitlog::DecodingOptions v) const;
  const std::string& FilePathPrefix() const { return file_path_prefix_; }
  FilesystemOptions SetFilePathPrefix(std::string v) const;
  mode_t NewFileMode() const { return new_file_mode_; }
  FilesystemOptions SetNewFileMode(mode_t v) const;
  mode_t NewDirectoryMode() const { return new_directory_mode_; }
  FilesystemOptions SetNewDirectoryMode(mode_t v) const;
  int WriterBufferSize() const { return writer_buffer_size_; }
  FilesystemOptions SetWriterBufferSize(int v) const;
  const std::shared_ptr<serialize::TagEncoderPool>& TagEncoderPool() const { return tag_encoder_pool_; }
  FilesystemOptions SetTagEncoderPool(std::shared_ptr<serialize::TagEncoderPool> v) const;
  const std::shared_ptr<serialize::TagDecoderPool>& TagDecoderPool() const { return tag_decoder_pool_; }
  FilesystemOptions SetTagDecoderPool(std::shared_ptr<serialize::TagDecoderPool> v) const;

  // "tag encoder pool is not set", then "tag decoder pool is not set".
  Error Validate() const;

 private:
  timeunit::Options clock_opts_;
  instrument::Options instrument_opts_;
  commitlog::DecodingOptions decoding_opts_;
  std::string file_path_prefix_;
  mode_t new_file_mode_ = kDefaultNewFileMode;
  mode_t new_directory_mode_ = kDefaultNewDirectoryMode;
  int writer_buffer_size_ = kDefaultWriterBufferSize;
  std::shared_ptr<serialize::TagEncoderPool> tag_encoder_pool_;
  std::shared_ptr<serialize::TagDecoderPool> tag_decoder_pool_;
};

// Pools handed in instead of the defaults that NewFilesystemOptions would build.
struct FilesystemOptionsInput {
  std::shared_ptr<serialize::TagEncoderPool> TagEncoderPool;
  std::shared_ptr<serialize::TagDecoderPool> TagDecoderPool;
};
using FilesystemOption = std::function<void(FilesystemOptionsInput&)>;
FilesystemOption WithTagEncoderPool(std::shared_ptr<serialize::TagEncoderPool> p);
FilesystemOption WithTagDecodePool(std::shared_ptr<serialize::TagDecoderPool> p);

FilesystemOptions NewFilesystemOptions(const std::vector<FilesystemOption>& setters = {});

// How Write waits: 0 returns after the first flush that follows the write's queuing (and syncs every chunk);
// anything else returns once the write is queued.
enum class Strategy : int { kWriteWait = 0, kWriteBehind = 1 };
// What a write, flush or open failure does: 0 ends the process, 1 asks the callback, anything else logs.
enum class FailureStrategy : int { kPanic = 0, kCallback = 1, kIgnore = 2 };
// True: the failure is handled.
using FailureCallback = std::function<bool(const Error&)>;

// The number of processors the process may run on, times 1,024.
int DefaultBacklogQueueSize();
// An eighth of DefaultBacklogQueueSize, rounded toward zero.
int DefaultBacklogQueueChannelSize();

// Settings of the commit-log engine and its writer and reader. Immutable: each setter returns a changed copy, so
// a component keeps the record it was built with.
class Options {
 public:
  const timeunit::Options& ClockOptions() const { return clock_opts_; }
  Options SetClockOptions(timeunit::Options v) const;
  const instrument::Options& InstrumentOptions() const { return instrument_opts_; }
  Options SetInstrumentOptions(instrument::Options v) const;
  Duration BlockSize() const { return block_size_; }
  Options SetBlockSize(Duration v) const;
  const commitlog::FilesystemOptions& FilesystemOptions() const { return fs_opts_; }
  Options SetFilesystemOptions(commitlog::FilesystemOptions v) const;
  commitlog::Strategy Strategy() const { return strategy_; }
  Options SetStrategy(commitlog::Strategy v) const;
  int FlushSize() const { return flush_size_; }
  Options SetFlushSize(int v) const;
  Duration FlushInterval() const { return flush_interval_; }
  Options SetFlushInterval(Duration v) const;
  int BacklogQueueSize() const { return backlog_queue_size_; }
  Options SetBacklogQueueSize(int v) const;
  int BacklogQueueChannelSize() const { return backlog_queue_channel_size_; }
  Options SetBacklogQueueChannelSize(int v) const;
  const std::shared_ptr<pool::CheckedBytesPool>& BytesPool() const { return bytes_pool_; }
  Options SetBytesPool(std::shared_ptr<pool::CheckedBytesPool> v) const;
  const std::shared_ptr<ident::Pool>& IdentifierPool() const { return ident_pool_; }
  Options SetIdentifierPool(std::shared_ptr<ident::Pool> v) const;
  int ReadConcurrency() const { return read_concurrency_; }
  Options SetReadConcurrency(int v) const;
  commitlog::FailureStrategy FailureStrategy() const { return failure_mode_; }
  Options SetFailureStrategy(commitlog::FailureStrategy v) const;
  const commitlog::FailureCallback& FailureCallback() const { return failure_callback_; }
  Options SetFailureCallback(commitlog::FailureCallback v) const;

  // The first bad setting, in the order flush interval, block size, read concurrency, backlog ratio, callback.
  Error Validate() const;

 private:
  timeunit::Options clock_opts_;
  instrument::Options instrument_opts_;
  Duration block_size_ = std::chrono::minutes(15);
  commitlog::FilesystemOptions fs_opts_;
  commitlog::Strategy strategy_ = Strategy::kWriteBehind;
  int flush_size_ = 65536;
  Duration flush_interval_ = std::chrono::seconds(1);
  int backlog_queue_size_ = DefaultBacklogQueueSize();
  int backlog_queue_channel_size_ = DefaultBacklogQueueChannelSize();
  std::shared_ptr<pool::CheckedBytesPool> bytes_pool_;
  std::shared_ptr<ident::Pool> ident_pool_;
  int read_concurrency_ = 4;
  commitlog::FailureStrategy failure_mode_ = FailureStrategy::kPanic;
  commitlog::FailureCallback failure_callback_;
};

struct OptionsInput {
  std::optional<commitlog::FilesystemOptions> FilesystemOptions;
  std::optional<ident::PoolOptions> IdentPoolOptions;
};
using Option = std::function<void(OptionsInput&)>;
Option WithFileSystemOptions(FilesystemOptions o);
Option WithIdentPoolOptions(ident::PoolOptions o);

Options NewOptions(const OptionsInput& input);
Options NewOptions(const std::vector<Option>& setters = {});

}  // namespace quorv::retry::commitlog

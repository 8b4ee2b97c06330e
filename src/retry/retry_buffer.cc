/*
 * Spools metrics records to commit-log files on disk, within a size limit, so that they can be
 * sent again later. A write is counted against the limit and appended to the current file; a
 * rotation thread retires that file and queues it for the replay consumers, which pass it on to a
 * deletion thread that removes it and releases its size. The buffer, its writers and both threads
 * share one State, whose reader-writer lock keeps rotations apart from writes. Construction clears
 * the log directory, Open opens the log and starts the threads, and Close ends them.
 */
#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "base/errors/multi_error.h"
#include "base/serialize/decoder.h"
#include "retry/buffer.h"
#include "retry/buffer_record.h"
#include "retry/commitlog/engine.h"
#include "retry/commitlog/files.h"
#include "retry/commitlog/options.h"
#include "retry/commitlog/reader.h"
#include "retry/rate_limiter.h"
#include "retry/replay_consumer.h"
#include "retry/size_tracker.h"
#include "retry/task_group.h"

namespace quorv::retry {
namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kRotateInterval = std::chrono::seconds(2);
constexpr nanoseconds kDefaultFlushInterval = std::chrono::seconds(2);
// Bounds Close when a consumer is stuck in a client call that does not return.
constexpr nanoseconds kCloseWait = std::chrono::seconds(10);
constexpr uint32_t kDefaultMaxBatchesPerSecond = 100;
// At one rotation every two seconds, a queue from which nothing is taken fills after some 200
// seconds; from then on Send blocks the rotation.
constexpr size_t kFileQueueCapacity = 100;
constexpr mode_t kSpoolFileMode = 0600;
constexpr mode_t kSpoolDirectoryMode = 0700;

// Reports only the first problem, in this order, and runs before the disk is touched, so bad
// options leave existing files in place. A zero batch rate or flush interval passes, since a
// default replaces it later.
Error ValidateOptions(const MetricsBufferOptions& o) {
  if (o.directory.empty()) return errors::New("directory not set");
  if (!o.error_callback) return errors::New("error callback not set");
  if (!o.clock) return errors::New("time source not set");
  if (o.max_size_in_bytes == 0) return errors::New("max error buffer size not set");
  if (!o.scope) return errors::New("metrics scope not set");
  if (o.default_ttl <= nanoseconds(0)) return errors::New("default ttl for retry buffer must be > 0");
  return {};
}

commitlog::Options NewCommitLogOptions(const MetricsBufferOptions& o) {
  // The records carry no tags: no encoder pool, and a decoder pool that keeps no wrappers.
  auto decoders = serialize::NewTagDecoderPool(
      serialize::NewTagDecoderOptions(serialize::TagDecoderOptionsConfig{.CheckBytesWrapperPoolSize = -1}));
  decoders->Init();
  const commitlog::FilesystemOptions fs =
      commitlog::NewFilesystemOptions({commitlog::WithTagDecodePool(std::move(decoders))})
          .SetTagEncoderPool(nullptr)
          .SetFilePathPrefix(o.directory)
          // The spooled payloads are the tenant's data: readable by the collector's user only.
          .SetNewFileMode(kSpoolFileMode)
          .SetNewDirectoryMode(kSpoolDirectoryMode);
  // Zero or less counts as not set: 0 gives two seconds, while 5 ms stays 5 ms.
  const nanoseconds flush = o.flush_interval > nanoseconds(0) ? o.flush_interval : kDefaultFlushInterval;
  // With the write-wait strategy a writer waits for a flush while it holds the reader lock, so a
  // longer flush interval delays both writers and rotations.
  return commitlog::NewOptions(
             {commitlog::WithFileSystemOptions(fs), commitlog::WithIdentPoolOptions(ident::PoolOptions{
                                                        .IDPoolOptions = pool::ObjectPoolOptions{},
                                                        .TagsPoolOptions = pool::ObjectPoolOptions{},
                                                    })})
      .SetStrategy(commitlog::Strategy::kWriteWait)
      .SetFlushInterval(flush)
      .SetFailureStrategy(commitlog::FailureStrategy::kCallback)
      .SetFailureCallback(o.error_callback);
}

// Everything the buffer, its writers and its threads share; each holds it, so none outlives what it uses.
struct State {
  log::Logger logger;
  std::shared_ptr<metrics::Scope> scope;
  std::shared_ptr<metrics::Gauge> max_size_gauge;
  std::shared_ptr<metrics::Counter> dropped_count;
  std::shared_ptr<metrics::Gauge> stopped_gauge;
  core::Context ctx;
  std::unique_ptr<commitlog::CommitLog> commit_log;
  commitlog::Options commit_log_options;
  int64_t max_size_in_bytes = 0;
  nanoseconds default_ttl{0};
  // Set by a successful write or a failed rotation and cleared when a rotation begins, so an idle
  // buffer keeps its current file.
  std::atomic<bool> should_rotate{false};
  // Nothing clears this again: once stopped, the buffer drops records for the rest of its life.
  std::atomic<bool> stopped{false};
  // Read-held by every write for its whole call, write-held by a rotation: a rotation never splits a record's
  // tracking from its file.
  absl::Mutex retry_buffer_lock;
  TaskGroup workers;
  std::unique_ptr<CommitLogSizeTracker> commit_log_size;
  std::atomic<bool> opened{false};
  std::atomic<bool> closed{false};
  std::shared_ptr<FileQueue> delete_file_chan = std::make_shared<FileQueue>(kFileQueueCapacity);
  std::shared_ptr<FileQueue> file_work_chan = std::make_shared<FileQueue>(kFileQueueCapacity);
  NowFn clock;
  bool disable_reader = false;
  uint32_t max_batches_per_second = kDefaultMaxBatchesPerSecond;

  Error Write(const BufferRecord& record);
  Error RotateIfNecessary();
  void RotationLoop();
  void DeletionLoop();
};

Error State::Write(const BufferRecord& in) {
  if (stopped.load(std::memory_order_acquire)) {
    // A stopped spool keeps nothing, and the loss shows in the same counter as a full one.
    dropped_count->Inc(1);
    return {};
  }
  // Works on a copy because the default has to go to disk with the record: replay knows only what
  // the file holds. With a default of 90 seconds, a record with a time to live of 0 is stored with
  // 90.
  BufferRecord record = in;
  if (record.TTL() <= std::chrono::seconds(0)) record.SetTTL(default_ttl);
  absl::ReaderMutexLock l(&retry_buffer_lock);
  // The metadata is held on disk beside the data, so the limit counts it too.
  const auto n =
      static_cast<int64_t>(record.Data().size() + record.Metadata().value_or(std::span<const uint8_t>()).size());
  // Counted before the append, so a record that does not fit never reaches the file. Reaching the
  // limit exactly is too much: with a limit of 1000 and 600 held, 400 more are dropped and 399 are
  // kept.
  auto fits = commit_log_size->TrackWrite(n);
  if (!fits) return errors::Propagate(fits.error());
  if (!*fits) {
    dropped_count->Inc(1);
    logger.Debug("dropping metrics due to log full", {log::Int("len", n)});
    return {};
  }
  Error err = WriteBufferRecord(*commit_log, record);
  if (err) {
    // Gives back what was counted above; otherwise failed writes would slowly use up the limit. If
    // that fails too, the caller gets both errors in one.
    if (Error undo = commit_log_size->UntrackWrite(n)) {
      err = errors::MultiError().Add(err).Add(undo).FinalError();
    }
    logger.Debug("Error trying to undo write counting", {log::Err(err)});
    return errors::Propagate(err);
  }
  should_rotate.store(true, std::memory_order_release);
  return {};
}

Error State::RotateIfNecessary() {
  bool expected = true;
  // The flag is cleared before the lock is taken. A write that ends in between sets it again and
  // still lands in the file retired now, so the worst case is one more rotation at the next tick,
  // and no record is left without one.
  if (!should_rotate.compare_exchange_strong(expected, false)) return {};
  absl::WriterMutexLock l(&retry_buffer_lock);
  // Sets the flag again so that the next tick retries; otherwise the records would sit in the file
  // until another write came.
  auto retry_later = [this](Error e) {
    should_rotate.store(true, std::memory_order_release);
    return e;
  };
  auto active = commit_log->ActiveLogs();
  if (!active) return retry_later(active.error());
  if (active->empty())
    return retry_later(errors::New("unable to rotate commitlog as there are not enough active logs"));
  // Noted before RotateLogs, which makes another file the current one.
  const commitlog::CommitLogFile kept = (*active)[0];
  if (auto rotated = commit_log->RotateLogs(); !rotated) return retry_later(rotated.error());
  // A write returns once a flush follows it, and that may be the flush of the chunk before its own bytes: the
  // retired file is handed over only once its last bytes are in it, or replay would miss them.
  if (Error e = commit_log->WaitForRetiredFile()) return retry_later(e);
  // Still under the writer lock, so the size and count cover exactly the writes that went into the
  // retired file.
  const auto [size, count] = commit_log_size->RotateFile();
  // Waits while the consumers have a full queue: slow replay holds the writers back here.
  if (!file_work_chan->Send({.filename = kept.FilePath, .size = size, .batch_count = count})) {
    return retry_later(errors::New("retry buffer is closed"));
  }
  // Goes straight to the log and past the tracker, so it is in no count: a file with this record
  // and three live ones is queued with a batch count of 3.
  const BufferRecord& null = NullRecord();
  if (Error e = commit_log->Write(null.Series(), null.Datapoint(), timeunit::Second, std::nullopt)) {
    return retry_later(e);
  }
  return {};
}

void State::RotationLoop() {
  auto next = clock() + kRotateInterval;
  while (SleepUntil(clock, next, ctx)) {
    // For example, if the rotation of second 2 ends at second 9, the next tick fires at once, and
    // the one after it is set to 11 instead of 6.
    next += kRotateInterval;
    // Like a ticker, a late tick is not made up for.
    if (const auto now = clock(); next <= now) next = now + kRotateInterval;
    // Comes before the rotation, which may block for long, and runs on idle ticks too.
    commit_log_size->UpdateMetrics();
    (void)RotateIfNecessary();
  }
}

void State::DeletionLoop() {
  // Deletion runs apart from rotation, so that a rotation waiting for a consumer never keeps a consumer waiting
  // to hand back a finished file.
  while (auto f = delete_file_chan->Receive()) {
    logger.Debug("deleting file", {log::String("filename", f->filename)});
    std::error_code ec;
    std::filesystem::remove(f->filename, ec);
    // A file that is already gone is no error for remove, so its size is still released. After a
    // real failure the size stays counted, because the bytes are still on the disk.
    if (ec) {
      const Error err = errors::Errorf("remove {}: {}", f->filename, ec.message());
      logger.Debug("failed to delete file", {log::String("filename", f->filename), log::Err(err)});
      continue;
    }
    commit_log_size->DeleteFile(f->batch_count, f->size);
  }
}

// Holds the state itself, so a writer may outlive the buffer; its writes then return the closed
// log's error.
class Writer final : public MetricsBufferWriter {
 public:
  explicit Writer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Error Write(const BufferRecord& record) override { return state_->Write(record); }

 private:
  std::shared_ptr<State> state_;
};

class CommitLogRetryBuffer final : public MetricsRetryBuffer {
 public:
  explicit CommitLogRetryBuffer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Does nothing after an explicit Close, since only the first call acts. An error here has
  // nowhere to go and is dropped.
  ~CommitLogRetryBuffer() override { (void)Close(); }

  Error Close() override;
  Result<std::shared_ptr<MetricsBufferWriter>> GetWriter() override {
    return std::shared_ptr<MetricsBufferWriter>(std::make_shared<Writer>(state_));
  }
  Error Open(std::shared_ptr<MetricsClient> client, std::shared_ptr<MetricsClient> meta_client) override;
  void Stop(const Error& err) override;

 private:
  std::shared_ptr<State> state_;
};

Error CommitLogRetryBuffer::Open(std::shared_ptr<MetricsClient> client, std::shared_ptr<MetricsClient> meta_client) {
  State& s = *state_;
  s.max_size_gauge->Update(static_cast<double>(s.max_size_in_bytes));
  s.stopped_gauge->Update(0);
  // The exchange lets a single caller through; later calls return success without starting a
  // second set of threads.
  if (s.opened.exchange(true) || s.closed.load()) return {};

  // Ending the context also ends the queues, so that no task stays blocked on one of them.
  (void)s.ctx.Register([work = s.file_work_chan, del = s.delete_file_chan] {
    // Captures the queues and not the state: the state owns the context, and a callback holding
    // the state could keep both alive in a cycle.
    work->Close();
    del->Close();
  });
  // May start before the log is open, because the loop touches the log only once a write has set
  // the rotation flag.
  s.workers.Go("retry-rotate", [state = state_] { state->RotationLoop(); });
  s.workers.Go("retry-delete", [state = state_] { state->DeletionLoop(); });
  // Without consumers nothing is resent or deleted, so the files keep counting against the limit.
  if (!s.disable_reader) {
    CreateCommitLogReaderFn create_reader =
        [opts = s.commit_log_options](const std::string& path) -> Result<std::unique_ptr<commitlog::Reader>> {
      auto r = std::make_unique<commitlog::Reader>(commitlog::NewReaderOptions(opts, true));
      if (auto opened = r->Open(path); !opened) return Fail(errors::WithMessage(opened.error(), "open " + path));
      return r;
    };
    auto worker = std::make_shared<CommitFileWorker>(CommitFileWorker::Config{
        .file_work = s.file_work_chan,
        .clock = s.clock,
        .logger = s.logger,
        .delete_files = s.delete_file_chan,
        .metrics_client = std::move(client),
        .meta_metrics_client = std::move(meta_client),
        .create_reader = std::move(create_reader),
        .scope = s.scope,
        .rate_limiter = std::make_shared<RateLimiter>(s.max_batches_per_second, s.clock),
    });
    worker->Start(s.ctx, s.workers);
  }
  // If this fails, the threads are already running; Close still ends them, because opened is set.
  return errors::Propagate(s.commit_log->Open());
}

// Takes no lock, so the log's failure callback can call it while a write or rotation holds one.
// Only new writes are refused: the threads keep running and files already spooled are still
// replayed.
void CommitLogRetryBuffer::Stop(const Error& err) {
  state_->stopped.store(true, std::memory_order_release);
  state_->stopped_gauge->Update(1);
  state_->logger.Error("stopping ingestion buffering due to a fatal error", {log::Err(err)});
}

Error CommitLogRetryBuffer::Close() {
  State& s = *state_;
  if (s.closed.exchange(true)) return {};
  // Has to come first: it wakes the rotation loop and closes the queues, which frees a rotation
  // blocked in Send with the writer lock held. Otherwise the wait below could run its full ten
  // seconds.
  if (s.opened.load()) s.ctx.Cancel();
  Error err = s.commit_log->Close();
  if (!s.workers.WaitFor(kCloseWait)) {
    s.logger.Warn("retry buffer tasks still running after close", {log::Duration("waited", kCloseWait)});
  }
  s.workers.Release();
  // Ending the context closes both queues only if Open registered the callback; these calls cover
  // a buffer that was never opened.
  s.file_work_chan->Close();
  s.delete_file_chan->Close();
  return errors::Propagate(err);
}

}  // namespace

Result<std::unique_ptr<MetricsRetryBuffer>> NewMetricsRetryBuffer(MetricsBufferOptions options) {
  if (Error e = ValidateOptions(options)) return Fail(e);
  commitlog::Options commit_log_options = NewCommitLogOptions(options);

  std::error_code ec;
  // Files from an earlier run are discarded, not replayed. A missing directory is no error for
  // remove_all, so a first start passes.
  std::filesystem::remove_all(commitlog::CommitLogsDir(options.directory), ec);
  if (ec) {
    const Error err = errors::Errorf("remove {}: {}", commitlog::CommitLogsDir(options.directory), ec.message());
    options.logger.Fatal("ingestion buffering enabled, but cannot clean commit log directory", {log::Err(err)});
  }
  options.logger.Info("writing commit log files", {log::String("directory", options.directory)});

  auto commit_log = commitlog::CommitLog::New(commit_log_options);
  if (!commit_log) return Fail(errors::Propagate(commit_log.error()));

  auto s = std::make_shared<State>();
  s->logger = options.logger;
  s->scope = options.scope;
  s->max_size_gauge = options.scope->Gauge("retry_buffer_max_size");
  s->dropped_count = options.scope->Counter("retry_buffer_dropped_count");
  s->stopped_gauge = options.scope->Gauge("retry_buffer_stopped");
  s->commit_log = std::move(*commit_log);
  // Moved only now, after the log was built from these options; Open later copies them for the
  // consumers' readers.
  s->commit_log_options = std::move(commit_log_options);
  s->max_size_in_bytes = options.max_size_in_bytes;
  s->default_ttl = options.default_ttl;
  s->commit_log_size = std::make_unique<CommitLogSizeTracker>(options.max_size_in_bytes, options.scope);
  s->clock = options.clock;
  s->disable_reader = options.disable_reader;
  // Zero keeps the default of 100 batches per second and does not mean unlimited.
  if (options.max_batches_per_second != 0) s->max_batches_per_second = options.max_batches_per_second;
  return std::unique_ptr<MetricsRetryBuffer>(std::make_unique<CommitLogRetryBuffer>(std::move(s)));
}

}  // namespace quorv::retry

#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "core/instrument/scope/metrics.h"
#include "core/os/channel.h"
#include "retry/commitlog/options.h"
#include "retry/commitlog/types.h"
#include "retry/commitlog/writer.h"

namespace quorv::retry::commitlog {

// "commit log queue is full": more writes are queued than the backlog allows; the caller decides what to do.
const Error& ErrCommitLogQueueFull();
// "commit log is closed"
const Error& ErrCommitLogClosed();

enum class EventType : int { kWrite = 0, kFlush = 1, kActiveLogs = 2, kRotateLogs = 3, kWaitRetired = 4 };

// What a completion callback receives.
struct CallbackResult {
  EventType eventType = EventType::kWrite;
  Error err;
  CommitLogFiles activeLogs;
  CommitLogFile rotateLogs;
};
// The active files, or "wrong event type: expected %d but got %d".
Result<CommitLogFiles> ActiveLogsCallbackResult(const CallbackResult& r);
Result<CommitLogFile> RotateLogsResult(const CallbackResult& r);

// Makes the file writers of a commit log; tests hand in writers over failing files.
using WriterFactory = std::function<std::unique_ptr<Writer>(FlushFn, const Options&)>;

// The append-only store under the retry buffer. One writer thread appends writes in arrival order to the primary
// file and flushes it when its buffer fills or when no chunk was written for a flush interval; a secondary file is
// opened ahead, so a rotation only swaps the two while a thread of its own closes the old file and opens the next.
// Write returns once the write is queued (write-behind) or once the flush after its queuing is done (write-wait).
class CommitLog {
 public:
  // The options' validation error, or a commit log that runs nothing until Open.
  static Result<std::unique_ptr<CommitLog>> New(Options opts, WriterFactory new_writer = {});
  ~CommitLog();
  CommitLog(const CommitLog&) = delete;
  CommitLog& operator=(const CommitLog&) = delete;

  // Opens both files, syncs their first record and starts the threads.
  Error Open();
  // "commit log is closed", "commit log queue is full", or under write-wait the flush failure the write waited on.
  Error Write(const Series& series, const Datapoint& datapoint, Unit unit, const Annotation& annotation);
  // Write with a present annotation made of the parts joined in order: a caller that frames its bytes has them
  // copied once, into the queued write, as Write copies its annotation.
  Error WriteJoined(const Series& series, const Datapoint& datapoint, Unit unit,
                    std::span<const msgpack::Bytes> annotation_parts);
  // The primary's file, then the secondary's.
  Result<CommitLogFiles> ActiveLogs();
  // Swaps to the secondary and returns the new primary's file.
  Result<CommitLogFile> RotateLogs();
  // Waits until the file that the last rotation retired holds all its bytes and is closed: a reader of it then
  // sees every write made before the rotation. A failed close goes to the failure strategy, as any other.
  Error WaitForRetiredFile();
  // Writes accepted and not yet handled by the writer thread.
  int64_t QueueLength() const { return num_writes_in_queue_.load(std::memory_order_relaxed); }
  // Drains what is queued, closes both files and returns the combined failure; later calls return nothing.
  Error Close();

 private:
  struct OwnedWrite;
  struct Event;
  struct Slot;
  struct Metrics {
    instrument::scope::Gauge queued, queue_length, queue_capacity;
    instrument::scope::Counter success, errors, open_errors, close_errors, flush_errors, flush_done;
  };

  CommitLog(Options opts, WriterFactory new_writer);

  Error Enqueue(Event ev, int64_t writes);
  Error WriteOwned(const Series& series, const Datapoint& datapoint, Unit unit,
                   std::optional<std::vector<uint8_t>> annotation);
  void RunWriter();
  void RunFlushEvery(Duration interval);
  void RunResets();
  void HandleWrite(Event& ev);
  void OnFlush(Slot* slot, const Error& err);
  Result<CommitLogFiles> OpenWriters();
  void StartSecondaryReset();
  void WaitForSecondaryReset();
  void HandleFailure(const Error& err);
  Result<CallbackResult> Call(EventType type);

  const Options opts_;
  const WriterFactory new_writer_;
  const log::Logger log_;
  Metrics metrics_;

  absl::Mutex closed_mu_;
  bool closed_ ABSL_GUARDED_BY(closed_mu_) = false;
  bool opened_ ABSL_GUARDED_BY(closed_mu_) = false;

  std::atomic<int64_t> last_flush_at_{0};
  std::atomic<int64_t> num_writes_in_queue_{0};
  const int64_t max_queue_size_;
  os::Channel<Event> writes_;
  // One reset at a time: the writer thread waits for it before it touches the secondary again.
  os::Channel<std::function<void()>> resets_{1};

  // Touched only by the writer thread (and by Open before it starts); the secondary slot's writer also by the reset
  // thread while the slot is marked resetting.
  std::unique_ptr<Slot> primary_;
  std::unique_ptr<Slot> secondary_;
  CommitLogFiles active_files_;

  absl::Mutex stop_mu_;
  bool stop_ ABSL_GUARDED_BY(stop_mu_) = false;
  Error close_err_;
  std::thread writer_thread_;
  std::thread flush_thread_;
  std::thread reset_thread_;
};

}  // namespace quorv::retry::commitlog

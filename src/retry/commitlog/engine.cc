/*
 * Public calls become events on one bounded channel, and the writer thread handles them in order,
 * so rotations and file queries take their place among the writes. A write is copied, counted
 * against the backlog and passed to the primary slot's writer; if its caller waits, the callback
 * stays in that slot until OnFlush runs it. A rotation swaps the two slots and hands the retired
 * one to the reset thread, whose flag the writer thread must see cleared before it uses that slot
 * again. Open has to succeed before anything can be queued, and Close stops the threads in an
 * order that lets queued events and a running reset finish.
 */
#include "retry/commitlog/engine.h"

#include <absl/synchronization/notification.h>

#include <chrono>

#include "base/errors/multi_error.h"
#include "base/ident/identifier.h"
#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "core/os/thread_name.h"
#include "retry/commitlog/files.h"

namespace quorv::retry::commitlog {
namespace {

// Built once on first use, even when threads race to it. HandleWrite reports it when the primary
// slot has no writer.
const Error& ErrCommitLogHasNoFile() {
  static const Error e = errors::Plain("commit log has no open file");
  return e;
}

// An unset NowFn falls back to the system clock. OnFlush and RunFlushEvery both take their times
// from here, so the two can be subtracted.
int64_t UnixNanos(const timeunit::Options& clock) {
  const auto now = clock.NowFn() ? clock.NowFn()() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

// A null ID and an empty one both give an empty string; WriteOwned keeps has_ns and has_id beside
// the copies to tell them apart.
std::string Copy(const ident::ID* id) {
  if (id == nullptr) return {};
  auto b = id->Bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Absent stays absent and empty stays present, so the distinction survives the trip through the
// queue.
std::optional<std::vector<uint8_t>> Copy(const OptBytes& b) {
  if (!b) return std::nullopt;
  return std::vector<uint8_t>(b->begin(), b->end());
}

// The inverse of Copy without copying: the result aliases b and is valid only while b lives
// unchanged.
OptBytes View(const std::optional<std::vector<uint8_t>>& b) {
  if (!b) return std::nullopt;
  return Bytes(*b);
}

}  // namespace

const Error& ErrCommitLogQueueFull() {
  static const Error e = errors::Plain("commit log queue is full");
  return e;
}

const Error& ErrCommitLogClosed() {
  static const Error e = errors::Plain("commit log is closed");
  return e;
}

namespace {

// The type is checked before the error, so a result of the wrong type reports the mismatch even if
// it also carries a failure. Asking a kWrite result for active logs gives "expected 2 but got 0".
template <EventType kType, class T>
Result<T> CallbackValue(const CallbackResult& r, const T& value) {
  if (r.eventType != kType) {
    return Fail(errors::Errorf("wrong event type: expected {} but got {}", static_cast<int>(kType),
                               static_cast<int>(r.eventType)));
  }
  if (r.err) return Fail(r.err);
  return value;
}

}  // namespace

Result<CommitLogFiles> ActiveLogsCallbackResult(const CallbackResult& r) {
  return CallbackValue<EventType::kActiveLogs>(r, r.activeLogs);
}

Result<CommitLogFile> RotateLogsResult(const CallbackResult& r) {
  return CallbackValue<EventType::kRotateLogs>(r, r.rotateLogs);
}

// A write as the caller handed it, copied: under write-behind the caller's bytes are gone before it is written.
struct CommitLog::OwnedWrite {
  uint64_t unique_index = 0;
  std::string ns;
  std::string id;
  bool has_ns = false;
  bool has_id = false;
  std::optional<std::vector<uint8_t>> tags;
  uint32_t shard = 0;
  Datapoint datapoint;
  Unit unit;
  std::optional<std::vector<uint8_t>> annotation;
};

// A kWrite event must carry write, which HandleWrite dereferences unchecked. The callback may be
// empty for write-behind writes and flushes, but the other types must set it, because RunWriter
// calls it unconditionally.
struct CommitLog::Event {
  EventType type = EventType::kWrite;
  std::optional<OwnedWrite> write;
  std::function<void(const CallbackResult&)> callback;
};

// One file's writer with the callers waiting on its next flush. The mutex guards only the flag;
// writer and pending have no lock and belong to the reset thread from BeginReset to EndReset, and
// to the writer thread otherwise.
struct CommitLog::Slot {
  std::unique_ptr<Writer> writer;
  // Callbacks of write-wait records whose bytes were still buffered when the writer took them.
  std::vector<std::function<void(const CallbackResult&)>> pending;

  absl::Mutex mu;
  bool resetting ABSL_GUARDED_BY(mu) = false;

  void BeginReset() {
    absl::MutexLock l(&mu);
    resetting = true;
  }
  void EndReset() {
    absl::MutexLock l(&mu);
    resetting = false;
  }
  // Returns at once if no reset is running. Taking the mutex after EndReset released it also makes
  // the reset thread's changes to writer and pending visible here.
  void WaitReset() {
    absl::MutexLock l(&mu);
    mu.Await(absl::Condition(
        +[](bool* r) { return !*r; }, &resetting));
  }
};

Result<std::unique_ptr<CommitLog>> CommitLog::New(Options opts, WriterFactory new_writer) {
  if (Error e = opts.Validate()) return Fail(errors::WithMessage(e, "invalid commit log options"));
  if (!new_writer) {
    new_writer = [](FlushFn fn, const Options& o) { return std::make_unique<Writer>(std::move(fn), o); };
  }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<CommitLog>(new CommitLog(std::move(opts), std::move(new_writer)));
}

// The later initializers read opts_, because opts has been moved from by then. The channel size is
// raised to at least 1 before the cast, since a negative number would turn into a huge size_t.
CommitLog::CommitLog(Options opts, WriterFactory new_writer)
    : opts_(std::move(opts)),
      new_writer_(std::move(new_writer)),
      log_(opts_.InstrumentOptions().Logger()),
      max_queue_size_(opts_.BacklogQueueSize()),
      writes_(static_cast<size_t>(std::max(opts_.BacklogQueueChannelSize(), 1))),
      primary_(std::make_unique<Slot>()),
      secondary_(std::make_unique<Slot>()) {
  const instrument::scope::Scope s = opts_.InstrumentOptions().MetricsScope().SubScope("commitlog");
  metrics_ = {s.Gauge("writes.queued"),         s.Gauge("writes.queue-length"),   s.Gauge("writes.queue-capacity"),
              s.Counter("writes.success"),      s.Counter("writes.errors"),       s.Counter("writes.open-errors"),
              s.Counter("writes.close-errors"), s.Counter("writes.flush-errors"), s.Counter("writes.flush-done")};
}

// The threads capture this, so they have to be joined before any member is destroyed. The close
// error is lost here; a caller that wants it calls Close first.
CommitLog::~CommitLog() { (void)Close(); }

Error CommitLog::Open() {
  // Held for the whole of Open, so a concurrent Close waits and then finds either no threads or
  // all of them to join.
  absl::MutexLock l(&closed_mu_);
  if (closed_) return errors::Propagate(ErrCommitLogClosed());
  if (opened_) return errors::New("commit log already open");
  auto files = OpenWriters();
  if (!files) return errors::WithMessage(files.error(), "opening commit log");
  // No thread runs yet, so OnFlush is called on the opening thread here and the slots need no
  // handover.
  for (Slot* slot : {primary_.get(), secondary_.get()}) {
    if (Error e = slot->writer->Flush(true)) return errors::WithMessage(e, "flushing commit log");
  }
  opened_ = true;
  writer_thread_ = std::thread([this] {
    os::SetThreadName("commitlog-write");
    RunWriter();
  });
  reset_thread_ = std::thread([this] {
    os::SetThreadName("commitlog-reset");
    RunResets();
  });
  // With a zero interval there is no flush thread; buffered bytes then wait for a full buffer, a
  // rotation or Close.
  if (opts_.FlushInterval() > Duration::zero()) {
    flush_thread_ = std::thread([this, interval = opts_.FlushInterval()] {
      os::SetThreadName("commitlog-flush");
      RunFlushEvery(interval);
    });
  }
  return {};
}

// The parameter writes is 1 for a record and 0 for control events, which therefore never meet the
// backlog bound, though they may still wait for room in the channel.
Error CommitLog::Enqueue(Event ev, int64_t writes) {
  {
    absl::ReaderMutexLock l(&closed_mu_);
    if (closed_ || !opened_) return errors::Propagate(ErrCommitLogClosed());
  }
  if (writes > 0) {
    // Adding first and undoing on refusal keeps concurrent callers from passing the bound
    // together. With a bound of 1, the first write makes total 1 and is accepted; a second makes
    // it 2, is subtracted again and gets the queue-full error.
    const int64_t total = num_writes_in_queue_.fetch_add(writes, std::memory_order_relaxed) + writes;
    if (total > max_queue_size_) {
      num_writes_in_queue_.fetch_sub(writes, std::memory_order_relaxed);
      return errors::Propagate(ErrCommitLogQueueFull());
    }
  }
  // The queue refuses events once it is closed, so no lock is held while this waits for room.
  if (!writes_.Send(std::move(ev))) {
    if (writes > 0) num_writes_in_queue_.fetch_sub(writes, std::memory_order_relaxed);
    return errors::Propagate(ErrCommitLogClosed());
  }
  return {};
}

Error CommitLog::Write(const Series& series, const Datapoint& datapoint, Unit unit, const Annotation& annotation) {
  return WriteOwned(series, datapoint, unit, Copy(annotation));
}

Error CommitLog::WriteJoined(const Series& series, const Datapoint& datapoint, Unit unit,
                             std::span<const msgpack::Bytes> annotation_parts) {
  // The sizes are summed first so that joined allocates once. No parts at all still give a
  // present, empty annotation.
  size_t n = 0;
  for (const auto& part : annotation_parts) n += part.size();
  std::vector<uint8_t> joined;
  joined.reserve(n);
  for (const auto& part : annotation_parts) joined.insert(joined.end(), part.begin(), part.end());
  return WriteOwned(series, datapoint, unit, std::move(joined));
}

Error CommitLog::WriteOwned(const Series& series, const Datapoint& datapoint, Unit unit,
                            std::optional<std::vector<uint8_t>> annotation) {
  Event ev;
  ev.type = EventType::kWrite;
  ev.write = OwnedWrite{.unique_index = series.UniqueIndex,
                        .ns = Copy(series.Namespace),
                        .id = Copy(series.ID),
                        .has_ns = series.Namespace != nullptr,
                        .has_id = series.ID != nullptr,
                        .tags = Copy(series.EncodedTags),
                        .shard = series.Shard,
                        .datapoint = datapoint,
                        .unit = unit,
                        .annotation = std::move(annotation)};
  if (opts_.Strategy() != Strategy::kWriteWait) return Enqueue(std::move(ev), 1);

  struct Completion {
    absl::Notification done;
    Error err;
  };
  // Shared between this call and the callback, so it lives until both are done with it, also when
  // Enqueue refuses the event and drops the callback.
  auto c = std::make_shared<Completion>();
  ev.callback = [c](const CallbackResult& r) {
    // The error must be stored before Notify, because the waiter reads it as soon as it wakes.
    c->err = r.err;
    c->done.Notify();
  };
  if (Error e = Enqueue(std::move(ev), 1)) return e;
  // Without a flush thread this can block until a later write fills the buffer or Close flushes
  // it.
  c->done.WaitForNotification();
  return errors::Propagate(c->err);
}

Error CommitLog::WaitForRetiredFile() {
  auto r = Call(EventType::kWaitRetired);
  if (!r) return r.error();
  return errors::Propagate(r->err);
}

// Runs a control event on the writer thread and blocks for its answer. An error returned here
// means the event was not queued; a failure of the event itself is in the result's err.
Result<CallbackResult> CommitLog::Call(EventType type) {
  struct Completion {
    absl::Notification done;
    CallbackResult result;
  };
  auto c = std::make_shared<Completion>();
  Event ev;
  ev.type = type;
  ev.callback = [c](const CallbackResult& r) {
    c->result = r;
    c->done.Notify();
  };
  if (Error e = Enqueue(std::move(ev), 0)) return Fail(e);
  c->done.WaitForNotification();
  return c->result;
}

Result<CommitLogFiles> CommitLog::ActiveLogs() {
  auto r = Call(EventType::kActiveLogs);
  if (!r) return Fail(r.error());
  return ActiveLogsCallbackResult(*r);
}

Result<CommitLogFile> CommitLog::RotateLogs() {
  auto r = Call(EventType::kRotateLogs);
  if (!r) return Fail(r.error());
  return RotateLogsResult(*r);
}

void CommitLog::RunWriter() {
  while (auto ev = writes_.Receive()) {
    switch (ev->type) {
      case EventType::kFlush:
        // The flush callback reports the outcome.
        if (primary_->writer) (void)primary_->writer->Flush(false);
        break;
      case EventType::kActiveLogs:
        // active_files_ has no lock: it is read here on the thread that changes it, so the answer
        // reflects the rotations queued earlier.
        ev->callback({.eventType = EventType::kActiveLogs, .activeLogs = active_files_});
        break;
      case EventType::kWrite: HandleWrite(*ev); break;
      case EventType::kWaitRetired: {
        // A failed close or reopen went to the failure strategy already; the retired file is as complete as it gets.
        WaitForSecondaryReset();
        ev->callback({.eventType = EventType::kWaitRetired});
        break;
      }
      case EventType::kRotateLogs: {
        auto files = OpenWriters();
        CallbackResult r{.eventType = EventType::kRotateLogs};
        if (!files) {
          metrics_.errors.Inc();
          metrics_.open_errors.Inc();
          log_.Error("failed to open commit log", {log::Err(files.error())});
          // A failed rotation goes both to the failure strategy and, through r.err, to the caller
          // of RotateLogs.
          HandleFailure(files.error());
          r.err = files.error();
        } else {
          r.rotateLogs = (*files)[0];
        }
        ev->callback(r);
        break;
      }
    }
  }

  // The channel is closed and drained by now, but the reset thread may still be using the
  // secondary's writer. Closing a writer flushes its buffer, which releases its waiters through
  // OnFlush.
  WaitForSecondaryReset();
  errors::MultiError multi;
  for (Slot* slot : {primary_.get(), secondary_.get()}) {
    if (slot->writer) multi = multi.Add(slot->writer->Close());
  }
  // Callers still waiting on a flush that can no longer come (a file that failed to close, or none) are released.
  for (Slot* slot : {primary_.get(), secondary_.get()}) {
    for (auto& fn : slot->pending) fn({.eventType = EventType::kWrite, .err = errors::Propagate(ErrCommitLogClosed())});
    slot->pending.clear();
    slot->writer.reset();
  }
  close_err_ = multi.FinalError();
}

void CommitLog::HandleWrite(Event& ev) {
  Writer* w = primary_->writer.get();
  const OwnedWrite& wr = *ev.write;
  // These IDs and the views below borrow from ev.write, which outlives the call to the writer.
  const ident::BytesID ns(wr.ns);
  const ident::BytesID id(wr.id);
  const Series s{.UniqueIndex = wr.unique_index,
                 .Namespace = wr.has_ns ? &ns : nullptr,
                 .ID = wr.has_id ? &id : nullptr,
                 .EncodedTags = View(wr.tags),
                 .Shard = wr.shard};
  Error err = w != nullptr ? w->Write(s, wr.datapoint, wr.unit, View(wr.annotation))
                           : errors::Propagate(ErrCommitLogHasNoFile());
  if (err) {
    metrics_.errors.Inc();
    log_.Error("failed to write to commit log", {log::Err(err)});
    HandleFailure(err);
  }
  if (ev.callback) {
    // The waiter joins the file's pending list only after its record went to the writer: a flush that the record
    // itself set off (of the bytes ahead of it) must not release it while its own bytes are still buffered.
    // A refused record fails its waiter at once, and a record that left nothing behind in the buffer is in the
    // file and synced already.
    if (err) {
      ev.callback({.eventType = EventType::kWrite, .err = err});
    } else if (w->HasBuffered()) {
      primary_->pending.push_back(std::move(ev.callback));
    } else {
      ev.callback({.eventType = EventType::kWrite});
    }
  }
  // Lowered only after the record was handled, so a write stuck in file I/O still fills its place
  // in the backlog.
  num_writes_in_queue_.fetch_sub(1, std::memory_order_relaxed);
  if (!err) metrics_.success.Inc();
}

// Runs on whichever thread made the writer flush: the writer thread, the reset thread while
// closing a retired file, or the caller of Open. A failed flush also moves last_flush_at_, and its
// error goes to the callbacks waiting on this slot.
void CommitLog::OnFlush(Slot* slot, const Error& err) {
  last_flush_at_.store(UnixNanos(opts_.ClockOptions()), std::memory_order_relaxed);
  if (err) {
    metrics_.errors.Inc();
    metrics_.flush_errors.Inc();
    log_.Error("failed to flush commit log", {log::Err(err)});
    HandleFailure(err);
  }
  // A callback may be appended while these run only by this same thread, so the list is swapped out first.
  auto pending = std::move(slot->pending);
  slot->pending.clear();
  for (auto& fn : pending) fn({.eventType = EventType::kWrite, .err = err});
  metrics_.flush_done.Inc();
}

Result<CommitLogFiles> CommitLog::OpenWriters() {
  WaitForSecondaryReset();
  // The usual rotation: with files {0, 1} active, file 1 becomes primary at once and the list
  // turns into {1, 2}. The entry for file 2 is computed from the index, as the reset thread may
  // not have opened it yet.
  if (primary_->writer && secondary_->writer) {
    std::swap(primary_, secondary_);
    StartSecondaryReset();
    const CommitLogFile next = active_files_[1];
    active_files_ = {next,
                     {CommitLogFilePath(opts_.FilesystemOptions().FilePathPrefix(), next.Index + 1), next.Index + 1}};
    return active_files_;
  }
  // Reached on the first open, and after a failed reset has left the secondary without a writer.
  // Both files are then opened here, on the calling thread.
  if (primary_->writer) {
    if (Error e = primary_->writer->Close()) return Fail(errors::WithMessage(e, "closing the primary commit log"));
  }
  if (secondary_->writer) (void)secondary_->writer->Close();

  CommitLogFiles files;
  for (Slot* slot : {primary_.get(), secondary_.get()}) {
    // The slot objects stay put when the slots swap, so each writer's callback keeps finding its own list.
    slot->writer = new_writer_([this, slot](const Error& e) { OnFlush(slot, e); }, opts_);
    auto f = slot->writer->Open();
    if (!f) return Fail(errors::WithMessage(f.error(), "opening a commit log file"));
    files.push_back(*f);
  }
  active_files_ = files;
  return files;
}

void CommitLog::StartSecondaryReset() {
  Slot* slot = secondary_.get();
  // Set before the task is sent; otherwise a wait right after the rotation could find the flag
  // clear and touch a writer that is being closed.
  slot->BeginReset();
  auto reset = [this, slot] {
    Error err = slot->writer->Close();
    if (!err) {
      auto f = slot->writer->Open();
      if (!f) err = f.error();
    }
    if (err) {
      HandleFailure(err);
      // An empty writer sends the next OpenWriters down the path that opens both files anew.
      slot->writer.reset();
      metrics_.errors.Inc();
      metrics_.open_errors.Inc();
    }
    slot->EndReset();
  };
  // If the channel refuses the task it runs here, so EndReset is still reached and no later wait
  // hangs.
  if (!resets_.Send(reset)) reset();
}

void CommitLog::WaitForSecondaryReset() { secondary_->WaitReset(); }

void CommitLog::RunResets() {
  while (auto task = resets_.Receive()) (*task)();
}

void CommitLog::RunFlushEvery(Duration interval) {
  Duration sleep = interval;
  for (;;) {
    metrics_.queued.Update(static_cast<double>(QueueLength()));
    metrics_.queue_length.Update(static_cast<double>(writes_.size()));
    metrics_.queue_capacity.Update(static_cast<double>(writes_.capacity()));
    {
      absl::MutexLock l(&stop_mu_);
      // True means stop_ was set, which ends the thread without waiting out the interval; false
      // means the sleep ran its full time.
      if (stop_mu_.AwaitWithTimeout(absl::Condition(&stop_), absl::FromChrono(sleep))) return;
    }
    sleep = interval;
    const Duration since(UnixNanos(opts_.ClockOptions()) - last_flush_at_.load(std::memory_order_relaxed));
    if (since < interval) {
      // A chunk went out recently: look again when a whole interval has passed since it.
      sleep = interval - since;
      continue;
    }
    // A flush counts as zero writes, so the only refusal possible is that of a closed log, and the
    // thread ends.
    if (Error e = Enqueue(Event{.type = EventType::kFlush}, 0)) return;
  }
}

// Called from both the writer thread and the reset thread, so the failure callback must cope with
// concurrent calls. It must not call Close, which would join the thread it runs on.
void CommitLog::HandleFailure(const Error& err) {
  switch (opts_.FailureStrategy()) {
    case FailureStrategy::kPanic: log_.Fatal("fatal commit log write error", {log::Err(err)});
    case FailureStrategy::kCallback:
      // A callback that returns false turns the failure into a fatal one; true lets the log carry
      // on.
      if (!opts_.FailureCallback()(err)) log_.Fatal("fatal commit log write error", {log::Err(err)});
      log_.Error("commit log write error", {log::Err(err)});
      return;
    default: log_.Error("commit log write error", {log::Err(err)}); return;
  }
}

Error CommitLog::Close() {
  {
    absl::MutexLock l(&closed_mu_);
    if (closed_) return {};
    // The lock is released before the joins, because the flush thread takes it in Enqueue and
    // could otherwise never finish.
    closed_ = true;
  }
  // Closing the channel fails senders still waiting for room, while the writer thread goes on to
  // drain what was accepted.
  writes_.Close();
  if (writer_thread_.joinable()) writer_thread_.join();
  {
    absl::MutexLock l(&stop_mu_);
    stop_ = true;
  }
  if (flush_thread_.joinable()) flush_thread_.join();
  // Closed only after the writer thread has ended, since that thread may send a reset or wait for
  // one until its last step.
  resets_.Close();
  if (reset_thread_.joinable()) reset_thread_.join();
  // Written by the writer thread and read after its join, so it needs no lock. It stays empty if
  // Open never started the thread.
  return errors::Propagate(close_err_);
}

}  // namespace quorv::retry::commitlog

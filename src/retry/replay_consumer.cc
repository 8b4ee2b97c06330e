/*
 * Reads retry log files back and resends the records whose time-to-live has not run out. Consumer
 * tasks take file names from a shared channel, and each file is read in one or more passes before
 * it goes to deletion. A pass reports how many entries it got through, and the next one skips that
 * many. The time a record has left decides whether it is sent and limits how long the send may
 * take.
 */
#include "retry/replay_consumer.h"

#include <algorithm>
#include <filesystem>

#include "retry/buffer_record.h"
#include "retry/commitlog/decoder.h"

namespace quorv::retry {
namespace {

using std::chrono::nanoseconds;

// The longest deadline given to one resend: a time-to-live read from disk is not trusted to be sane.
constexpr nanoseconds kMaxResendWindow = std::chrono::hours(24 * 365);

// L − (now − T), saturating: garbage times from a damaged file must not overflow.
nanoseconds Remaining(std::chrono::seconds ttl, std::chrono::system_clock::time_point sent,
                      std::chrono::system_clock::time_point now) {
  const int64_t now_ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const int64_t sent_ns = std::chrono::duration_cast<nanoseconds>(sent.time_since_epoch()).count();
  int64_t age = 0;
  int64_t ttl_ns = 0;
  int64_t out = 0;
  if (__builtin_sub_overflow(now_ns, sent_ns, &age) || __builtin_mul_overflow(ttl.count(), 1000000000LL, &ttl_ns) ||
      __builtin_sub_overflow(ttl_ns, age, &out)) {
    return age > 0 ? nanoseconds(0) : kMaxResendWindow;
  }
  // Sent 45 s ago with a time-to-live of 60 s, a record has 15 s left; sent 90 s ago, it gets -30
  // s, which the caller treats as expired.
  return nanoseconds(out);
}

}  // namespace

// The counters come from cfg_, since cfg has been moved from by then; the scope must be set, as it
// is used without a check.
CommitFileWorker::CommitFileWorker(Config cfg)
    : cfg_(std::move(cfg)),
      invalid_batches_(cfg_.scope->Counter("retry_buffer.invalid_batches")),
      resent_batches_(cfg_.scope->Counter("retry_buffer.resent_batches")),
      timedout_batches_(cfg_.scope->Counter("retry_buffer.timedout_batches")) {}

void CommitFileWorker::Start(const core::Context& ctx, TaskGroup& tasks) {
  cfg_.logger.Info("starting retry buffer consumers", {log::Int("numReaders", kNumReplayConsumers)});
  for (int i = 0; i < kNumReplayConsumers; ++i) {
    // Each task holds a shared reference, so the worker lives as long as its consumers. It must
    // already be owned by a shared_ptr when Start is called.
    tasks.Go("retry-replay-" + std::to_string(i), [self = shared_from_this(), ctx] { self->Consume(ctx); });
  }
}

void CommitFileWorker::Consume(const core::Context& ctx) {
  // Ends when Receive yields no file. A file received after cancellation is dropped here without
  // being read or sent to deletion.
  while (auto file = cfg_.file_work->Receive()) {
    if (ctx.Cancelled()) return;
    (void)ProcessUntilFinished(ctx, *file);
  }
}

Error CommitFileWorker::ProcessUntilFinished(const core::Context& ctx, const SizedFileName& file) {
  int64_t index = 0;
  Error err;
  for (int pass = 0; pass < kMaxPassesPerFile; ++pass) {
    // If a pass stops with an error after 40 entries, the next one starts at 40 and does not
    // resend the earlier ones. A failed opening returns the start it was given, so no progress is
    // lost.
    Pass p = HandleCommitFile(ctx, file.filename, index);
    index = p.count;
    // Overwritten by each pass, so a later pass that succeeds clears an earlier failure from the
    // result.
    err = p.err;
    if (err) {
      cfg_.logger.Warn("failed to handle retry log file", {log::String("file", file.filename), log::Err(err)});
      continue;
    }
    cfg_.logger.Debug(
        "processing retry log file finished",
        {log::String("file", file.filename), log::Int("index", index), log::Int("batch", file.batch_count)});
    // A count that differs from the expected one leads to another pass, until kMaxPassesPerFile
    // are spent.
    if (index == file.batch_count) break;
  }
  if (!cfg_.delete_files->Send(file)) {
    // The buffer is closing and takes no more deletions: the file is done with, so it goes now.
    std::error_code ec;
    std::filesystem::remove(file.filename, ec);
  }
  return err;
}

CommitFileWorker::Pass CommitFileWorker::HandleCommitFile(const core::Context& ctx, const std::string& path,
                                                          int64_t start) {
  auto reader = cfg_.create_reader(path);
  if (!reader) return {start, errors::WithMessagef(reader.error(), "opening retry log file {}", path)};
  // Closes the reader on every way out of the function. It is declared after the reader and so
  // destroyed before it, while the reader still exists.
  struct CloseReader {
    const CommitFileWorker* self;
    commitlog::Reader* reader;
    const std::string& path;
    ~CloseReader() {
      if (Error e = reader->Close()) {
        self->cfg_.logger.Warn("failed to close retry log reader", {log::String("file", path), log::Err(e)});
      }
    }
  } closer{this, reader->get(), path};

  int64_t count = 0;
  int failures_in_a_row = 0;
  // Reused for every entry, so that its map keeps no more than one entry's labels between reads.
  wire::metricsingesterpb::MetricsPayload_Metadata metadata;
  while (!ctx.Cancelled()) {
    auto entry = (*reader)->Read();
    // The end of the file is tested before counting, so it does not add an entry.
    if (!entry && errors::Is(entry.error(), commitlog::ErrEOF())) break;
    const bool skip = count < start;
    // Failed reads count too: the number is a position in the file, and the next pass relies on it
    // to skip the right entries.
    ++count;
    // The entry had to be read to get past it; an earlier pass has already dealt with it, so it
    // touches neither the counters nor the run of failures.
    if (skip) continue;
    if (!entry) {
      invalid_batches_->Inc(1);
      cfg_.logger.Debug("failed to read retry log entry", {log::Err(entry.error())});
      if (++failures_in_a_row >= kMaxConsecutiveReadFailures) {
        return {count, errors::Errorf("{} reads in a row failed, the last with: {}", failures_in_a_row,
                                      entry.error().Message())};
      }
      continue;
    }
    // One good read ends the run, so damage scattered through a file does not stop the pass.
    failures_in_a_row = 0;
    auto record = BufferRecordFromLogEntry(*entry);
    Error unpack_err = record ? Error{} : record.error();
    const auto metadata_bytes = record ? record->Metadata() : std::nullopt;
    if (metadata_bytes) {
      metadata = {};
      if (Error e = metadata.Unmarshal(*metadata_bytes)) {
        unpack_err = errors::WithMessage(e, "decoding the payload metadata of a retry record");
      }
    }
    if (unpack_err) {
      // The read itself worked, so a record that cannot be unpacked counts as invalid but not
      // towards the failures in a row.
      invalid_batches_->Inc(1);
      cfg_.logger.Debug("failed to unpack retry log entry", {log::Err(unpack_err)});
      continue;
    }
    const auto sent = record->Timestamp();
    const auto ttl = record->TTL();
    const nanoseconds remaining = Remaining(ttl, sent, cfg_.clock());
    // Every entry takes a slot, the expired ones and the null record too: the limit counts what is looked at.
    if (cfg_.rate_limiter && !cfg_.rate_limiter->Take(ctx)) break;
    const size_t num_bytes = record->Data().size();
    auto log_entry = [&](std::string_view msg) {
      cfg_.logger.Debug(msg, {log::Int("numBytes", static_cast<int64_t>(num_bytes)), log::String("file", path),
                              log::Time("originalSendTime", sent), log::Duration("ttl", ttl),
                              log::Duration("remainingTTL", remaining)});
    };
    if (remaining > nanoseconds(0)) {
      log_entry("resending retry log entry buffer");
      // Counts attempts: it goes up before the send, whatever the outcome.
      resent_batches_->Inc(1);
      // A failed resend is the retry client's to log and spool again.
      (void)ResubmitMetrics(ctx, *record, metadata_bytes ? &metadata : nullptr, remaining);
    } else if (num_bytes > 0) {
      // An expired record without data gets here neither counted nor logged.
      timedout_batches_->Inc(1);
      log_entry("missed resend window for retry log entry buffer");
    }
  }
  return {count, {}};
}

Error CommitFileWorker::ResubmitMetrics(const core::Context& ctx, const BufferRecord& record,
                                        const wire::metricsingesterpb::MetricsPayload_Metadata* metadata,
                                        nanoseconds remaining) {
  // With 2 h left the call gets 2 h; a remainder of two years is cut to 365 days.
  const core::Context call = ctx.Child().WithTimeout(std::min(remaining, kMaxResendWindow));
  // The payload points at the record's data and the caller's metadata, so both must stay alive
  // until the call returns.
  const ReplayPayload payload{.encoding = record.Encoding(), .data = record.Data(), .metadata = metadata};
  const auto& client = record.ForMetaDestination() ? cfg_.meta_metrics_client : cfg_.metrics_client;
  Error err;
  // The original send time and time-to-live go along, not the shortened remainder. Without a
  // client for the destination nothing is sent and the result is no error.
  if (client) err = client->IngestWithDeadline(call, record.Timestamp(), record.TTL(), std::span(&payload, 1));
  // Ends the child context as soon as the call is over rather than at its deadline.
  call.Cancel();
  return err;
}

}  // namespace quorv::retry

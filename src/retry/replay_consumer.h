#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "base/metrics/scope.h"
#include "core/context.h"
#include "core/log/logger.h"
#include "core/os/channel.h"
#include "retry/buffer.h"
#include "retry/commitlog/reader.h"
#include "retry/rate_limiter.h"
#include "retry/task_group.h"

namespace quorv::retry {

// A rotated file with the payload bytes and records tracked for it.
struct SizedFileName {
  std::string filename;
  int64_t size = 0;
  int64_t batch_count = 0;
};

using FileQueue = os::Channel<SizedFileName>;

// From a path to an opened commit-log reader.
using CreateCommitLogReaderFn = std::function<Result<std::unique_ptr<commitlog::Reader>>(const std::string& path)>;

inline constexpr int kNumReplayConsumers = 5;
// Passes over one file before it is deleted whatever they found.
inline constexpr int kMaxPassesPerFile = 5;
// A reader that fails this many times in a row without a good entry between is stuck at one place (a damaged
// chunk header is read again and again): the pass ends there.
inline constexpr int kMaxConsecutiveReadFailures = 16;

// The replay consumers: five tasks that take rotated files, resend every live entry through the tenant or meta
// client at the shared rate, count what they resend, drop and cannot read, and queue the file for deletion.
class CommitFileWorker : public std::enable_shared_from_this<CommitFileWorker> {
 public:
  struct Config {
    std::shared_ptr<FileQueue> file_work;
    NowFn clock;
    log::Logger logger;
    std::shared_ptr<FileQueue> delete_files;
    std::shared_ptr<MetricsClient> metrics_client;
    std::shared_ptr<MetricsClient> meta_metrics_client;
    CreateCommitLogReaderFn create_reader;
    std::shared_ptr<metrics::Scope> scope;
    std::shared_ptr<RateLimiter> rate_limiter;  // may be empty: no limit
  };

  explicit CommitFileWorker(Config cfg);

  // Starts the consumer threads in tasks; they end with ctx (or when the file queue closes).
  void Start(const core::Context& ctx, TaskGroup& tasks);

  // Up to five passes over the file, then the file is queued for deletion. The last pass's failure.
  Error ProcessUntilFinished(const core::Context& ctx, const SizedFileName& file);

  struct Pass {
    int64_t count = 0;  // entries got to, those skipped from earlier passes included
    Error err;
  };
  // One pass over the file from the entry at start.
  Pass HandleCommitFile(const core::Context& ctx, const std::string& path, int64_t start);

 private:
  void Consume(const core::Context& ctx);
  // Sends the record again with the metadata decoded from it (none when it has none).
  Error ResubmitMetrics(const core::Context& ctx, const BufferRecord& record,
                        const wire::metricsingesterpb::MetricsPayload_Metadata* metadata,
                        std::chrono::nanoseconds remaining);

  Config cfg_;
  std::shared_ptr<metrics::Counter> invalid_batches_;
  std::shared_ptr<metrics::Counter> resent_batches_;
  std::shared_ptr<metrics::Counter> timedout_batches_;
};

}  // namespace quorv::retry

#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "base/errors/error.h"
#include "core/log/logger.h"
#include "scrape/context.h"
#include "scrape/loop.h"
#include "scrape/target.h"

// Delays the end-of-run staleness markers of a removed target by two scrape intervals, and drops them when the
// target comes back in the meantime. One per manager, shared by its pools.
namespace quorv::scrape {

class StalenessProcessor {
 public:
  StalenessProcessor(log::Logger logger, boost::asio::any_io_executor executor);
  ~StalenessProcessor();

  Error ScheduleMarkersForLoop(const Target& target, std::shared_ptr<Loop> loop,
                               std::chrono::system_clock::time_point stale_time);
  void CancelProcessingForTarget(const Target& target, std::function<void()> callback);
  // Cancels every pending task and waits until all have ended, the flushes of markers already emitted included.
  void Close();

  size_t Pending() const;

 private:
  struct StalenessTask;
  void RemoveTarget(uint64_t hash, const StalenessTask* task);  // ForgetTarget, then TaskEnded
  void ForgetTarget(uint64_t hash, const StalenessTask* task);
  void TaskEnded();

  log::Logger logger_;
  boost::asio::any_io_executor executor_;
  Context ctx_;
  mutable absl::Mutex mtx_;
  absl::flat_hash_map<uint64_t, std::shared_ptr<StalenessTask>> staleness_tasks_ ABSL_GUARDED_BY(mtx_);
  size_t wg_ ABSL_GUARDED_BY(mtx_) = 0;  // tasks not yet ended: waiting, or flushing their markers
};

}  // namespace quorv::scrape

/*
 * Delays end-of-run staleness markers for a target that has gone away, so that they can be called
 * off if it comes back. Scheduling registers a task under the target's hash and starts a timer on
 * the task's own strand; on expiry the loop emits the markers, while cancellation runs the stored
 * callback instead. The map says which targets are waiting, and wg_ counts tasks not yet finished,
 * including those still flushing. Closing cancels the shared parent context and waits for that
 * count to reach zero.
 */
#include "scrape/staleness.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quorv::scrape {
namespace asio = boost::asio;

// Handlers hold this by shared_ptr, so it outlives its map entry. The strand is declared before
// the timer because the timer is built on it.
struct StalenessProcessor::StalenessTask {
  StalenessTask(asio::any_io_executor ex, std::shared_ptr<Loop> l, Context c, std::chrono::system_clock::time_point t)
      : strand(asio::make_strand(ex)), timer(strand), loop(std::move(l)), ctx(std::move(c)), stale_time(t) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::shared_ptr<Loop> loop;
  Context ctx;
  std::chrono::system_clock::time_point stale_time;
  std::chrono::nanoseconds backoff{0};
  absl::Mutex mu;  // taken after the processor's lock, never before it
  std::function<void()> cancellation_callback ABSL_GUARDED_BY(mu);
};

StalenessProcessor::StalenessProcessor(log::Logger logger, asio::any_io_executor executor)
    : logger_(std::move(logger)), executor_(std::move(executor)) {}

StalenessProcessor::~StalenessProcessor() { Close(); }

Error StalenessProcessor::ScheduleMarkersForLoop(const Target& target, std::shared_ptr<Loop> loop,
                                                 std::chrono::system_clock::time_point stale_time) {
  const uint64_t hash = target.Hash();
  absl::MutexLock lock(&mtx_);
  if (staleness_tasks_.contains(hash)) {
    return errors::Errorf("cannot schedule duplicate staleness markers for target {}", target.String());
  }
  auto task = std::make_shared<StalenessTask>(executor_, loop, ctx_.Child(), stale_time);
  // Two scrape intervals of grace: a loop with a 15s interval waits 30s before its markers go out.
  task->backoff = 2 * loop->Interval();
  ++wg_;
  staleness_tasks_[hash] = task;
  // The timer lives on the task's strand; the context's cancellation reaches it there.
  std::weak_ptr<StalenessTask> weak = task;
  // The task owns this context, so a strong capture here would form a cycle and keep the task
  // alive.
  task->ctx.Register([weak] {
    if (auto t = weak.lock()) asio::post(t->strand, [t] { t->timer.cancel(); });
  });
  asio::post(task->strand, [this, task, hash] {
    // Cancellation may come before the timer is armed, when cancelling the timer has nothing to
    // stop; without this check the task would sit out the full backoff.
    if (task->ctx.Done()) {
      std::function<void()> cb;
      {
        absl::MutexLock l(&task->mu);
        cb = task->cancellation_callback;
      }
      // Called with neither lock held, and before the target is removed, so scheduling the same
      // target from inside the callback still gets the duplicate error.
      if (cb) cb();
      RemoveTarget(hash, task.get());
      return;
    }
    task->timer.expires_after(task->backoff);
    // The error code is ignored because an expiry already queued reports success even if
    // cancellation follows; the context decides.
    task->timer.async_wait([this, task, hash](const boost::system::error_code&) {
      if (!task->ctx.Done()) {
        // The target is done with as the markers go out, so it may be scheduled again at once; the task itself
        // ends only when their flush has, so that Close does not return while the markers are still on their way.
        ForgetTarget(hash, task.get());
        task->loop->EmitEndOfRunStalenessMarkers(task->ctx, task->stale_time, [this] { TaskEnded(); });
        return;
      }
      std::function<void()> cb;
      {
        absl::MutexLock l(&task->mu);
        cb = task->cancellation_callback;
      }
      if (cb) cb();
      RemoveTarget(hash, task.get());
    });
  });
  return {};
}

// Does nothing, and drops the callback, when no task is registered for the target. Otherwise the
// callback is stored before the context is cancelled, so the strand finds it once it sees the
// cancellation.
void StalenessProcessor::CancelProcessingForTarget(const Target& target, std::function<void()> callback) {
  const uint64_t hash = target.Hash();
  absl::MutexLock lock(&mtx_);
  auto it = staleness_tasks_.find(hash);
  if (it == staleness_tasks_.end()) return;
  {
    absl::MutexLock l(&it->second->mu);
    it->second->cancellation_callback = std::move(callback);
  }
  logger_.Warn("target reappeared after being canceled, may be flapping",
               {log::Uint("targetHash", hash), log::String("targetLabels", target.Labels()->String()),
                log::String("targetUrl", target.String())});
  it->second->ctx.Cancel();
}

void StalenessProcessor::RemoveTarget(uint64_t hash, const StalenessTask* task) {
  ForgetTarget(hash, task);
  TaskEnded();
}

// The pointer is only compared, so a newer task registered under the same hash is left in place.
void StalenessProcessor::ForgetTarget(uint64_t hash, const StalenessTask* task) {
  absl::MutexLock lock(&mtx_);
  auto it = staleness_tasks_.find(hash);
  if (it != staleness_tasks_.end() && it->second.get() == task) staleness_tasks_.erase(it);
}

void StalenessProcessor::TaskEnded() {
  absl::MutexLock lock(&mtx_);
  --wg_;
}

// Await releases mtx_ while it waits, which lets tasks take it to finish. They finish on the
// executor, so it must keep running until this returns.
void StalenessProcessor::Close() {
  ctx_.Cancel();
  absl::MutexLock lock(&mtx_);
  mtx_.Await(absl::Condition(
      +[](size_t* pending) { return *pending == 0; }, &wg_));
}

// Leaves out tasks whose markers are being flushed, so this can be zero while Close still waits.
size_t StalenessProcessor::Pending() const {
  absl::MutexLock lock(&mtx_);
  return staleness_tasks_.size();
}

}  // namespace quorv::scrape

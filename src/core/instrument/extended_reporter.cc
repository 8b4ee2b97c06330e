/*
 * Reports figures about the running process at a fixed interval: threads, usable processors,
 * allocator and stack sizes, and open descriptors. Each reporter wraps a BaseReporter that calls
 * its Report. The extended reporter picks its gauges by level in the constructor and, at the
 * levels that need it, owns a process reporter with a timer of its own, which it starts and stops
 * along with itself.
 */
#include "core/instrument/extended_reporter.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <malloc.h>
#include <unistd.h>

#include <optional>

#include "base/errors/multi_error.h"
#include "core/instrument/proc_stats.h"

namespace quorv::instrument {
namespace {

class ProcessReporter final : public Reporter {
 public:
  ProcessReporter(const scope::Scope& scope, std::chrono::nanoseconds interval)
      : scope_(scope.SubScope("process")),
        num_fds_(scope_.Gauge("num-fds")),
        num_fd_errors_(scope_.Counter("num-fd-errors")),
        pid_(::getpid()),
        base_(interval, [this] { Report(); }) {}

  Error Start() override { return base_.Start(); }
  Error Stop() override { return base_.Stop(); }

 private:
  void Report() {
    if (auto n = CountOpenFDs(pid_)) {
      num_fds_.Update(static_cast<double>(*n));
    } else {
      // A failed count leaves the gauge at its last value and shows up only in the counter.
      num_fd_errors_.Inc(1);
    }
  }

  scope::Scope scope_;
  scope::Gauge num_fds_;
  scope::Counter num_fd_errors_;
  int pid_;
  // Declared last, so it is destroyed first, while the members its callback uses still exist.
  BaseReporter base_;
};

struct MemoryGauges {
  scope::Gauge allocated, heap, heap_idle, heap_in_use, stack;
};

class ExtendedReporter final : public Reporter {
 public:
  ExtendedReporter(const scope::Scope& scope, std::chrono::nanoseconds interval, ExtendedMetricsType level)
      : level_(level), base_(interval, [this] { Report(); }) {
    scope::Scope runtime = scope.SubScope("runtime");
    num_threads_ = runtime.Gauge("num-threads");
    usable_cpus_ = runtime.Gauge("usable-cpus");
    // memory_ stays empty at the other levels, and Report takes that as the sign to skip the
    // allocator figures.
    if (level.value == ExtendedMetricsType::kDetailed || level.value == ExtendedMetricsType::kRuntime) {
      scope::Scope memory = runtime.SubScope("memory");
      memory_ = MemoryGauges{memory.Gauge("allocated"), memory.Gauge("heap"), memory.Gauge("heapidle"),
                             memory.Gauge("heapinuse"), memory.Gauge("stack")};
    }
    if (level.value == ExtendedMetricsType::kModerate || level.value == ExtendedMetricsType::kDetailed) {
      process_ = std::make_unique<ProcessReporter>(scope, interval);
    }
  }

  Error Start() override {
    if (Error err = base_.Start()) return err;
    if (process_) return process_->Start();
    return {};
  }

  Error Stop() override {
    errors::MultiError errs;
    errs = errs.Add(base_.Stop());
    // The process reporter is stopped even when stopping base_ failed, so one error does not leave
    // the other timer running.
    if (process_) errs = errs.Add(process_->Stop());
    // A lone error is returned as it is, which keeps its own message.
    if (errs.NumErrors() == 1) return errs.LastError();
    return errs.FinalError();
  }

 private:
  void Report() {
    // At this level the timer runs and the gauges exist, but none is ever updated.
    if (level_.value == ExtendedMetricsType::kNone) return;
    absl::MutexLock lock(&mu_);
    // Without a thread count the gauge is left alone; a count below 1 is raised to 1, since the
    // calling thread exists.
    if (auto n = ThreadCount()) num_threads_.Update(static_cast<double>(std::max<int64_t>(*n, 1)));
    usable_cpus_.Update(UsableCPUs());
    if (!memory_) return;
    struct mallinfo2 mi = ::mallinfo2();
    // uordblks counts the bytes in use inside the arenas, hblkhd those in blocks mapped on their
    // own; large allocations appear only in the second.
    double in_use = static_cast<double>(mi.uordblks + mi.hblkhd);
    memory_->allocated.Update(in_use);
    memory_->heap.Update(in_use);
    memory_->heap_idle.Update(static_cast<double>(mi.fordblks));
    // Arena and mapped bytes less the free ones: with arena 100, hblkhd 50 and fordblks 30 the
    // gauge gets 120.
    memory_->heap_in_use.Update(static_cast<double>(mi.arena + mi.hblkhd - mi.fordblks));
    if (auto stack = StatusBytes("VmStk")) memory_->stack.Update(static_cast<double>(*stack));
  }

  ExtendedMetricsType level_;
  absl::Mutex mu_;
  scope::Gauge num_threads_;
  scope::Gauge usable_cpus_;
  std::optional<MemoryGauges> memory_;
  std::unique_ptr<ProcessReporter> process_;
  // Last for the same reason as in ProcessReporter: its callback uses the gauges, the mutex and
  // memory_.
  BaseReporter base_;
};

}  // namespace

std::unique_ptr<Reporter> NewExtendedMetricsReporter(const scope::Scope& scope, std::chrono::nanoseconds interval,
                                                     ExtendedMetricsType level) {
  return std::make_unique<ExtendedReporter>(scope, interval, level);
}

Result<std::unique_ptr<Reporter>> StartReportingExtendedMetrics(const scope::Scope& scope,
                                                                std::chrono::nanoseconds interval,
                                                                ExtendedMetricsType level) {
  auto r = NewExtendedMetricsReporter(scope, interval, level);
  // On failure r goes out of scope here, so the caller gets the error and no reporter.
  if (Error err = r->Start()) return Fail(err);
  return r;
}

std::unique_ptr<Reporter> NewProcessReporter(const scope::Scope& scope, std::chrono::nanoseconds interval) {
  return std::make_unique<ProcessReporter>(scope, interval);
}

}  // namespace quorv::instrument

#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/errors/error.h"
#include "core/instrument/scope/periodic.h"

namespace quorv::instrument {

// A periodic reporter: started once and stopped once.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

// Calls a report function on every tick of an interval between Start and Stop. It goes from not started to
// running to stopped, never back.
class BaseReporter {
 public:
  BaseReporter(std::chrono::nanoseconds interval, std::function<void()> report)
      : interval_(interval), report_(std::move(report)) {}
  ~BaseReporter() { task_.Stop(); }

  // Fails with "reporter already started or stopped", or "reporter report interval is invalid" below 1 ns.
  Error Start();
  // Fails with "reporter not running" unless running; waits for a report in progress.
  Error Stop();

 private:
  enum class State { kNotStarted, kRunning, kStopped };

  absl::Mutex mu_;
  State state_ ABSL_GUARDED_BY(mu_) = State::kNotStarted;
  std::chrono::nanoseconds interval_;
  std::function<void()> report_;
  scope::PeriodicTask task_;
};

}  // namespace quorv::instrument

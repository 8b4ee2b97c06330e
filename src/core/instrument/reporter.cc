/*
 * Guards a periodic task with a mutex and a one-way state, so of two racing Start calls just one
 * starts it.
 */
#include "core/instrument/reporter.h"

namespace quorv::instrument {

Error BaseReporter::Start() {
  absl::MutexLock lock(&mu_);
  if (state_ != State::kNotStarted) return errors::New("reporter already started or stopped");
  // Checked before the state changes, so a rejected interval leaves the reporter not started.
  if (interval_ < std::chrono::nanoseconds(1)) return errors::New("reporter report interval is invalid");
  state_ = State::kRunning;
  task_.Start(interval_, report_);
  return {};
}

Error BaseReporter::Stop() {
  absl::MutexLock lock(&mu_);
  if (state_ != State::kRunning) return errors::New("reporter not running");
  state_ = State::kStopped;
  task_.Stop();
  return {};
}

}  // namespace quorv::instrument

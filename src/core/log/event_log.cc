/*
 * Implements an in-memory event log and the platform opener, which refuses every source with an
 * error naming it. One mutex guards the events, the closed flag and the failure text, so reports
 * and reads may come from different threads.
 */
#include "core/log/event_log.h"

namespace quorv::log {

namespace {

class UnavailableEventLogOpener final : public EventLogOpener {
 public:
  Result<std::shared_ptr<EventLog>> Open(std::string_view source) override {
    return Fail(errors::Errorf("cannot open event log source \"{}\": no event log on this platform", source));
  }
};

}  // namespace

std::shared_ptr<EventLogOpener> PlatformEventLogOpener() { return std::make_shared<UnavailableEventLogOpener>(); }

Result<void> MemoryEventLog::Report(EventType type, uint32_t id, std::string_view text) {
  absl::MutexLock lock(&mu_);
  // Closed is tested first, so a closed log answers with that error even while a failure text is
  // set.
  if (closed_) return Fail(errors::Plain("event log is closed"));
  if (!failure_.empty()) return Fail(errors::Plain(failure_));
  events_.push_back(Event{type, id, std::string(text)});
  return {};
}

Result<void> MemoryEventLog::Close() {
  absl::MutexLock lock(&mu_);
  closed_ = true;
  return {};
}

std::vector<MemoryEventLog::Event> MemoryEventLog::Events() const {
  absl::MutexLock lock(&mu_);
  // Returned as a copy made under the lock, so later reports cannot disturb the caller.
  return events_;
}

bool MemoryEventLog::closed() const {
  absl::MutexLock lock(&mu_);
  return closed_;
}

void MemoryEventLog::SetFailure(std::string message) {
  absl::MutexLock lock(&mu_);
  failure_ = std::move(message);
}

}  // namespace quorv::log

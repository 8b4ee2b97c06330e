#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

// The host's event log (the Windows event log when running as a service): named sources that take events of a
// type, with an identifier and a text.
namespace quorv::log {

enum class EventType : uint16_t { kError = 1, kWarning = 2, kInformation = 4 };

class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual Result<void> Report(EventType type, uint32_t id, std::string_view text) = 0;
  virtual Result<void> Close() = 0;
};

// Opens event-log sources by name on the local machine.
class EventLogOpener {
 public:
  virtual ~EventLogOpener() = default;
  virtual Result<std::shared_ptr<EventLog>> Open(std::string_view source) = 0;
};

// The event log of this platform. There is none here, so no source opens.
std::shared_ptr<EventLogOpener> PlatformEventLogOpener();

// An event log kept in memory, for tests and hosts without one.
class MemoryEventLog final : public EventLog {
 public:
  struct Event {
    EventType type;
    uint32_t id;
    std::string text;
  };

  explicit MemoryEventLog(std::string source = {}) : source_(std::move(source)) {}
  Result<void> Report(EventType type, uint32_t id, std::string_view text) override;
  Result<void> Close() override;

  const std::string& source() const { return source_; }
  std::vector<Event> Events() const;
  bool closed() const;
  // While set, reports fail with this text (and are not kept).
  void SetFailure(std::string message);

 private:
  std::string source_;
  mutable absl::Mutex mu_;
  std::vector<Event> events_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::string failure_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::log

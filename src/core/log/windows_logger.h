#pragma once

#include <memory>

#include "core/log/encoder.h"
#include "core/log/event_log.h"
#include "core/log/logger.h"
#include "core/log/sink.h"

namespace quorv::log {

// The event type and identifier of an entry: information for Debug and Info, warning for Warn, error above;
// the identifier is the level's number plus one (Debug 0 .. Fatal 6).
EventType EventTypeForLevel(Level level);
uint32_t EventIDForLevel(Level level);

struct WindowsLoggerOptions {
  std::shared_ptr<Core> core;           // the logger's previous core: its level decides, Sync flushes it
  std::shared_ptr<EventLog> event_log;  // the open source
  std::shared_ptr<Sink> error_output;   // where failed reports are told; nullptr: standard output

  Result<void> Validate() const;
};

// A core that writes each entry as one event to the event log, in the console layout with the event-log
// encoder settings. What passes is decided by the old core's level alone (also after run-time changes); the
// old core gets no entries and the logging section's initial fields are not repeated in events.
class WindowsLogger final : public Core {
 public:
  static Result<std::shared_ptr<WindowsLogger>> New(WindowsLoggerOptions options);

  bool Enabled(Level level) const override { return core_->Enabled(level); }
  bool Check(const Entry& entry) override { return core_->Enabled(entry.level); }
  void Write(const Entry& entry, std::span<const OwnedField> context, std::span<const Field> fields) override;
  void Sync() override { core_->Sync(); }

  // Encodes and reports one entry; the error of a failed report, with a stack trace.
  Result<void> Report(const Entry& entry, std::span<const OwnedField> context, std::span<const Field> fields);

 private:
  explicit WindowsLogger(WindowsLoggerOptions options);

  std::shared_ptr<Core> core_;
  std::shared_ptr<EventLog> event_log_;
  std::shared_ptr<Sink> error_output_;
  EncoderConfig encoder_;
};

// logger with its output replaced by the event log: same name, fields and level.
Result<Logger> NewEventLogLogger(const Logger& logger, std::shared_ptr<EventLog> event_log,
                                 std::shared_ptr<Sink> error_output = nullptr);

}  // namespace quorv::log

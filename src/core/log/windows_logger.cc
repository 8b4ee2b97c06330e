/*
 * Replaces a logger's core by one that sends entries to an event log. NewEventLogLogger hands the
 * logger's present core to WindowsLogger::New, which keeps it for level checks and Sync. Write
 * passes each entry to Report, which encodes it as console text and picks event type and
 * identifier from the level; a failure ends up at the error output.
 */
#include "core/log/windows_logger.h"

#include "core/log/io_core.h"

namespace quorv::log {

EventType EventTypeForLevel(Level level) {
  switch (level) {
    case Level::kWarn: return EventType::kWarning;
    case Level::kError:
    case Level::kDPanic:
    case Level::kPanic:
    case Level::kFatal: return EventType::kError;
    // Debug and Info come here, as would a value outside the named levels.
    default: return EventType::kInformation;
  }
}

uint32_t EventIDForLevel(Level level) { return static_cast<uint32_t>(static_cast<int>(level) + 1); }

Result<void> WindowsLoggerOptions::Validate() const {
  if (!core) return Fail(errors::Plain("core is required"));
  if (!event_log) return Fail(errors::Plain("event log is required"));
  return {};
}

Result<std::shared_ptr<WindowsLogger>> WindowsLogger::New(WindowsLoggerOptions options) {
  // Checked before construction, since Enabled, Check, Sync and Report use core_ and event_log_
  // without a null test.
  if (auto r = options.Validate(); !r) return Fail(r.error());
  return std::shared_ptr<WindowsLogger>(new WindowsLogger(std::move(options)));
}

WindowsLogger::WindowsLogger(WindowsLoggerOptions options)
    : core_(std::move(options.core)),
      event_log_(std::move(options.event_log)),
      error_output_(options.error_output ? std::move(options.error_output) : StdoutSink()),
      encoder_(EventLogEncoderConfig()) {}

Result<void> WindowsLogger::Report(const Entry& entry, std::span<const OwnedField> context,
                                   std::span<const Field> fields) {
  // Must live until the event log has returned, as text refers to its buffer.
  ScratchBuffer scratch;
  std::string& text = scratch.get();
  EncodeConsoleEntry(encoder_, entry, {}, context, fields, text);
  auto r = event_log_->Report(EventTypeForLevel(entry.level), EventIDForLevel(entry.level), text);
  if (!r) return Fail(errors::Propagate(r.error()));
  return {};
}

void WindowsLogger::Write(const Entry& entry, std::span<const OwnedField> context, std::span<const Field> fields) {
  // Write has no result to return, so this is where a failed report is told.
  if (auto r = Report(entry, context, fields); !r) ReportWriteError(*error_output_, entry, r.error());
}

Result<Logger> NewEventLogLogger(const Logger& logger, std::shared_ptr<EventLog> event_log,
                                 std::shared_ptr<Sink> error_output) {
  WindowsLoggerOptions options;
  options.core = logger.core();
  options.event_log = std::move(event_log);
  options.error_output = std::move(error_output);
  auto core = WindowsLogger::New(std::move(options));
  if (!core) return Fail(core.error());
  return logger.WithCore(std::move(*core));
}

}  // namespace quorv::log

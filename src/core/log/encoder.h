#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "core/log/config.h"
#include "core/log/logger.h"

// Turning log entries into text: the encoder settings and the JSON and console layouts.
namespace quorv::log {

enum class LevelEncoder : uint8_t { kLowercase, kCapital, kCapitalColor, kColor };
enum class TimeEncoder : uint8_t { kRFC3339Nano, kRFC3339, kISO8601, kEpochMillis, kEpochNanos, kEpochSeconds };
enum class DurationEncoder : uint8_t { kSeconds, kString, kNanos, kMillis };
enum class CallerEncoder : uint8_t { kShort, kFull };
enum class NameEncoder : uint8_t { kFull };

// How an entry is laid out. An empty key leaves its element out.
struct EncoderConfig {
  std::string message_key = "msg";
  std::string level_key = "level";
  std::string time_key = "ts";
  std::string name_key = "logger";
  std::string caller_key = "caller";  // entries carry no caller: reporting callers is off
  std::string function_key;
  std::string stacktrace_key = "stacktrace";
  std::string line_ending = "\n";
  std::string console_separator = "\t";
  LevelEncoder level_encoder = LevelEncoder::kLowercase;
  TimeEncoder time_encoder = TimeEncoder::kRFC3339Nano;
  DurationEncoder duration_encoder = DurationEncoder::kSeconds;
  CallerEncoder caller_encoder = CallerEncoder::kShort;
  NameEncoder name_encoder = NameEncoder::kFull;
};

// The settings of the `logging.encoderConfig` section: each non-empty key replaces its default, each non-empty
// encoder word picks an encoder (unknown words pick the fallback of each encoder).
EncoderConfig NewEncoderConfig(const EncoderConfiguration& c);
// The settings of entries written to the Windows event log.
EncoderConfig EventLogEncoderConfig();

LevelEncoder ParseLevelEncoder(std::string_view word);
TimeEncoder ParseTimeEncoder(std::string_view word);
DurationEncoder ParseDurationEncoder(std::string_view word);
CallerEncoder ParseCallerEncoder(std::string_view word);

// "DEBUG", "INFO", ...
std::string_view CapitalLevelName(Level level);

// The configured initial fields as a run of JSON members ("a":1,"b":"x"), in ascending order of their names.
std::string EncodeInitialFields(const std::map<std::string, nlohmann::json>& fields);

// Appends fields as JSON members to out, each preceded by a comma unless out ends in '{'.
void AppendFields(const EncoderConfig& cfg, std::span<const OwnedField> context, std::span<const Field> fields,
                  std::string& out);

// One JSON object and the line ending: level, time, logger name, message, then initial (pre-encoded by
// EncodeInitialFields), context and entry fields, then the stack trace when the entry has one.
void EncodeJSONEntry(const EncoderConfig& cfg, const Entry& entry, std::string_view initial,
                     std::span<const OwnedField> context, std::span<const Field> fields, std::string& out);

// The console layout: time, level and logger name separated by the console separator, then the message, then
// the initial, context and entry fields as one JSON object when there are any, a line feed and the stack trace when
// there is one, and the line ending.
void EncodeConsoleEntry(const EncoderConfig& cfg, const Entry& entry, std::string_view initial,
                        std::span<const OwnedField> context, std::span<const Field> fields, std::string& out);

}  // namespace quorv::log

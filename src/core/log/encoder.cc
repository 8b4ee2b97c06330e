/*
 * Writes log entries as text at the end of a string the caller owns, either as one JSON object or
 * as a console line. Both layouts use the same helpers for levels, times and fields, and the
 * console layout also prints its fields as JSON. Whether a comma or separator is needed is read
 * from the text already written, so the parts have to be appended in order. The encoder settings
 * come from the words and keys of the configuration, which are translated here too.
 */
#include "core/log/encoder.h"

#include "base/timeunit/duration_text.h"
#include "core/log/json_append.h"
#include "core/log/time_format.h"

namespace quorv::log {
namespace {

// The last byte of out decides about the comma: after {"a":1 the key b is written as ,"b": while
// directly after '{', or in an empty string, it gets none.
void AppendKey(std::string& out, std::string_view key) {
  if (!out.empty() && out.back() != '{') out += ',';
  out += '"';
  AppendEscaped(out, key);
  out += "\":";
}

// Each text carries its own colour code and the reset after it, so the colour does not run on into
// the rest of a console line.
std::string_view ColorLevel(Level level, bool capital) {
  // Magenta for debug, blue for info, yellow for warn, red from error up.
  switch (level) {
    case Level::kDebug: return capital ? "\x1b[35mDEBUG\x1b[0m" : "\x1b[35mdebug\x1b[0m";
    case Level::kInfo: return capital ? "\x1b[34mINFO\x1b[0m" : "\x1b[34minfo\x1b[0m";
    case Level::kWarn: return capital ? "\x1b[33mWARN\x1b[0m" : "\x1b[33mwarn\x1b[0m";
    case Level::kError: return capital ? "\x1b[31mERROR\x1b[0m" : "\x1b[31merror\x1b[0m";
    case Level::kDPanic: return capital ? "\x1b[31mDPANIC\x1b[0m" : "\x1b[31mdpanic\x1b[0m";
    case Level::kPanic: return capital ? "\x1b[31mPANIC\x1b[0m" : "\x1b[31mpanic\x1b[0m";
    case Level::kFatal: return capital ? "\x1b[31mFATAL\x1b[0m" : "\x1b[31mfatal\x1b[0m";
  }
  // Reached only by a value outside the enumerators.
  return capital ? "\x1b[31mUNKNOWN\x1b[0m" : "\x1b[31munknown\x1b[0m";
}

std::string_view LevelText(LevelEncoder enc, Level level) {
  switch (enc) {
    case LevelEncoder::kCapital: return CapitalLevelName(level);
    case LevelEncoder::kCapitalColor: return ColorLevel(level, true);
    case LevelEncoder::kColor: return ColorLevel(level, false);
    case LevelEncoder::kLowercase: break;
  }
  // kLowercase and any value outside the enumerators end here.
  return LevelName(level);
}

// quoted: inside JSON the textual forms are strings; the console layout prints them bare.
void AppendTime(std::string& out, TimeEncoder enc, std::chrono::system_clock::time_point t, bool quoted) {
  ZonedTime z = InLocalZone(t);
  switch (enc) {
    // The epoch forms are numbers and return before the quotes are added. Seconds and milliseconds
    // pass through a double, which cannot hold all nineteen digits of a present-day nanosecond
    // count: 1700000000123456789 comes out as 1700000000.1234567. Only kEpochNanos is exact.
    case TimeEncoder::kEpochSeconds: AppendFloat(out, static_cast<double>(z.unix_nanos) / 1e9); return;
    case TimeEncoder::kEpochMillis: AppendFloat(out, static_cast<double>(z.unix_nanos) / 1e6); return;
    case TimeEncoder::kEpochNanos: AppendInt(out, z.unix_nanos); return;
    default: break;
  }
  if (quoted) out += '"';
  if (enc == TimeEncoder::kISO8601) {
    AppendISO8601(out, z);
  } else {
    AppendRFC3339(out, z, enc == TimeEncoder::kRFC3339Nano);
  }
  if (quoted) out += '"';
}

// The string form is quoted in every case, because durations occur only as field values, which are
// JSON in both layouts.
void AppendDuration(std::string& out, DurationEncoder enc, int64_t nanos) {
  switch (enc) {
    case DurationEncoder::kString:
      out += '"';
      timeunit::AppendDurationText(out, std::chrono::nanoseconds(nanos));
      out += '"';
      return;
    case DurationEncoder::kNanos: AppendInt(out, nanos); return;
    // Integer division drops the rest: 1999999 ns gives 1, whereas kSeconds keeps fractions, as in
    // 1.5 for 1500000000 ns.
    case DurationEncoder::kMillis: AppendInt(out, nanos / 1000000); return;
    case DurationEncoder::kSeconds: AppendFloat(out, static_cast<double>(nanos) / 1e9); return;
  }
}

// Whether the error's detailed form adds anything: it does when a stack trace is reachable before an error
// marked NoTrace, which stops traces from being shown.
bool HasShownTrace(const Error& err) {
  for (Error cur = err; cur; cur = cur.node()->Cause()) {
    // The mark is tested before the stack, so an error that has both hides its own trace as well
    // as those of its causes.
    if (errors::IsNoTrace(cur)) return false;
    if (cur.node()->Stack()) return true;
  }
  return false;
}

// Writes the message under key and, when a trace may be shown, the detailed form under a second
// key with the suffix Verbose: "error" is followed by "errorVerbose".
void AppendError(std::string& out, std::string_view key, const Error& err) {
  std::string text = err.Message();
  AppendKey(out, key);
  AppendQuoted(out, text);
  if (!HasShownTrace(err)) return;
  std::string verbose = err.Verbose();
  // A detailed form equal to the message would only repeat it.
  if (verbose == text) return;
  // Written out here because AppendKey closes the quote right after the key, leaving no place for
  // the suffix.
  if (!out.empty() && out.back() != '{') out += ',';
  out += '"';
  AppendEscaped(out, key);
  out += "Verbose\":";
  AppendQuoted(out, verbose);
}

// Each kind writes one member, except kError, which may write none or two. Callers therefore
// cannot tell from the number of fields whether anything was added.
void AppendField(const EncoderConfig& cfg, const Field& f, std::string& out) {
  switch (f.kind) {
    case Field::Kind::kString:
      AppendKey(out, f.key);
      AppendQuoted(out, f.str);
      return;
    case Field::Kind::kInt:
      AppendKey(out, f.key);
      AppendInt(out, f.num.i);
      return;
    case Field::Kind::kUint:
      AppendKey(out, f.key);
      AppendUint(out, f.num.u);
      return;
    case Field::Kind::kFloat:
      AppendKey(out, f.key);
      AppendFloat(out, f.num.f);
      return;
    case Field::Kind::kBool:
      AppendKey(out, f.key);
      out += f.num.b ? "true" : "false";
      return;
    case Field::Kind::kDuration:
      AppendKey(out, f.key);
      AppendDuration(out, cfg.duration_encoder, f.num.i);
      return;
    case Field::Kind::kTime:
      AppendKey(out, f.key);
      // The field holds nanoseconds since the epoch; the cast brings them to the tick of the
      // system clock, which on some platforms is coarser. The value is quoted even for the
      // console, since it stands inside a JSON object there.
      AppendTime(out, cfg.time_encoder,
                 std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     std::chrono::nanoseconds(f.num.i))),
                 true);
      return;
    case Field::Kind::kError:
      // An absent error adds nothing, so callers can pass whatever error they hold.
      if (f.err && *f.err) AppendError(out, f.key, *f.err);
      return;
    case Field::Kind::kJSON:
      AppendKey(out, f.key);
      // The text is inserted as it is, without escaping, so it has to be complete JSON already.
      // Empty text becomes null, because a key without a value would break the object.
      if (f.str.empty()) {
        out += "null";
      } else {
        out += f.str;
      }
      return;
    case Field::Kind::kStrings: {
      AppendKey(out, f.key);
      out += '[';
      bool first = true;
      for (const auto& s : f.strings) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, s);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

// The words are case-sensitive: "CAPITAL" is unknown and gives lowercase.
LevelEncoder ParseLevelEncoder(std::string_view word) {
  if (word == "capital") return LevelEncoder::kCapital;
  if (word == "capitalColor") return LevelEncoder::kCapitalColor;
  if (word == "color") return LevelEncoder::kColor;
  return LevelEncoder::kLowercase;
}

// The fallback is epoch seconds, not the RFC 3339 default of EncoderConfig, so an unknown word
// such as "epoch" changes the format where an absent one does not.
TimeEncoder ParseTimeEncoder(std::string_view word) {
  if (word == "rfc3339nano" || word == "RFC3339Nano") return TimeEncoder::kRFC3339Nano;
  if (word == "rfc3339" || word == "RFC3339") return TimeEncoder::kRFC3339;
  if (word == "iso8601" || word == "ISO8601") return TimeEncoder::kISO8601;
  if (word == "millis") return TimeEncoder::kEpochMillis;
  if (word == "nanos") return TimeEncoder::kEpochNanos;
  return TimeEncoder::kEpochSeconds;
}

DurationEncoder ParseDurationEncoder(std::string_view word) {
  if (word == "string") return DurationEncoder::kString;
  if (word == "nanos") return DurationEncoder::kNanos;
  if (word == "ms") return DurationEncoder::kMillis;
  return DurationEncoder::kSeconds;
}

CallerEncoder ParseCallerEncoder(std::string_view word) {
  return word == "full" ? CallerEncoder::kFull : CallerEncoder::kShort;
}

EncoderConfig NewEncoderConfig(const EncoderConfiguration& c) {
  EncoderConfig cfg;
  // Empty counts as not set. A key can thus be renamed through the section but not removed: an
  // empty messageKey leaves "msg" in place.
  auto key = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  key(cfg.message_key, c.message_key);
  key(cfg.level_key, c.level_key);
  key(cfg.time_key, c.time_key);
  key(cfg.name_key, c.name_key);
  key(cfg.caller_key, c.caller_key);
  key(cfg.function_key, c.function_key);
  key(cfg.stacktrace_key, c.stacktrace_key);
  key(cfg.line_ending, c.line_ending);
  // The parsers must not see an empty word: they would take it for an unknown one, and an unset
  // time encoder would turn into epoch seconds.
  if (!c.level_encoder.empty()) cfg.level_encoder = ParseLevelEncoder(c.level_encoder);
  if (!c.time_encoder.empty()) cfg.time_encoder = ParseTimeEncoder(c.time_encoder);
  if (!c.duration_encoder.empty()) cfg.duration_encoder = ParseDurationEncoder(c.duration_encoder);
  if (!c.caller_encoder.empty()) cfg.caller_encoder = ParseCallerEncoder(c.caller_encoder);
  // Every name encoder word means the full name.
  return cfg;
}

// The console separator is not touched and stays a tab.
EncoderConfig EventLogEncoderConfig() {
  EncoderConfig cfg;
  cfg.message_key = "M";
  cfg.level_key = "L";
  cfg.time_key = "T";
  cfg.name_key = "N";
  cfg.caller_key = "C";
  cfg.function_key.clear();
  cfg.stacktrace_key = "S";
  cfg.line_ending = "\r\n";
  cfg.level_encoder = LevelEncoder::kCapital;
  cfg.time_encoder = TimeEncoder::kISO8601;
  cfg.duration_encoder = DurationEncoder::kString;
  cfg.caller_encoder = CallerEncoder::kShort;
  return cfg;
}

std::string_view CapitalLevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kDPanic: return "DPANIC";
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
  }
  return "UNKNOWN";
}

// The result has neither braces nor a leading comma, so that both layouts can insert it after
// whatever they have written. It is empty for an empty map, which they take as nothing to insert.
std::string EncodeInitialFields(const std::map<std::string, nlohmann::json>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += ',';
    AppendQuoted(out, key);
    out += ':';
    AppendJSONValue(out, value);
  }
  return out;
}

// Keys are not compared: a name present in both context and fields is written twice, the context's
// first.
void AppendFields(const EncoderConfig& cfg, std::span<const OwnedField> context, std::span<const Field> fields,
                  std::string& out) {
  for (const auto& f : context) AppendField(cfg, f.field(), out);
  for (const auto& f : fields) AppendField(cfg, f, out);
}

void EncodeJSONEntry(const EncoderConfig& cfg, const Entry& entry, std::string_view initial,
                     std::span<const OwnedField> context, std::span<const Field> fields, std::string& out) {
  // out may already hold earlier text, so the comma test counts from here: more than one byte past
  // start means that a member follows the '{'.
  size_t start = out.size();
  out += '{';
  auto key = [&](std::string_view k) {
    if (out.size() > start + 1) out += ',';
    AppendQuoted(out, k);
    out += ':';
  };
  if (!cfg.level_key.empty()) {
    key(cfg.level_key);
    AppendQuoted(out, LevelText(cfg.level_encoder, entry.level));
  }
  if (!cfg.time_key.empty()) {
    key(cfg.time_key);
    AppendTime(out, cfg.time_encoder, entry.time, true);
  }
  if (!entry.logger_name.empty() && !cfg.name_key.empty()) {
    key(cfg.name_key);
    AppendQuoted(out, entry.logger_name);
  }
  if (!cfg.message_key.empty()) {
    key(cfg.message_key);
    AppendQuoted(out, entry.message);
  }
  if (!initial.empty()) {
    // initial brings no comma of its own. When all the elements before it are switched off, it
    // follows the brace directly.
    if (out.size() > start + 1) out += ',';
    out += initial;
  }
  // Finds its own commas from the last byte, which is '{' if nothing has been written so far.
  AppendFields(cfg, context, fields, out);
  if (!entry.stack.empty() && !cfg.stacktrace_key.empty()) {
    key(cfg.stacktrace_key);
    AppendQuoted(out, entry.stack);
  }
  out += '}';
  out += cfg.line_ending;
}

void EncodeConsoleEntry(const EncoderConfig& cfg, const Entry& entry, std::string_view initial,
                        std::span<const OwnedField> context, std::span<const Field> fields, std::string& out) {
  // Separators are counted from here, so the first element shown gets none, whichever it is.
  size_t start = out.size();
  auto separate = [&] {
    if (out.size() > start) out += cfg.console_separator;
  };
  if (!cfg.time_key.empty()) AppendTime(out, cfg.time_encoder, entry.time, false);
  if (!cfg.level_key.empty()) {
    separate();
    out += LevelText(cfg.level_encoder, entry.level);
  }
  if (!entry.logger_name.empty() && !cfg.name_key.empty()) {
    separate();
    out += entry.logger_name;
  }
  if (!cfg.message_key.empty()) {
    separate();
    out += entry.message;
  }
  // These lists can be non-empty and still print nothing, so the object is begun on trial. For a
  // single absent error, mark is the end of the message, the separator and '{' are added, and the
  // size is then open + 1; cutting back to mark removes both again.
  if (!initial.empty() || !context.empty() || !fields.empty()) {
    size_t mark = out.size();
    separate();
    size_t open = out.size();
    out += '{';
    out += initial;
    AppendFields(cfg, context, fields, out);
    if (out.size() == open + 1) {
      out.resize(mark);  // only absent errors: nothing to show
    } else {
      out += '}';
    }
  }
  if (!entry.stack.empty() && !cfg.stacktrace_key.empty()) {
    // The trace starts on a line of its own and is not escaped, unlike in the JSON layout.
    out += '\n';
    out += entry.stack;
  }
  out += cfg.line_ending;
}

}  // namespace quorv::log

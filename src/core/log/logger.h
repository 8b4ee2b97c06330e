#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace quorv::log {

// Levels on the scale Debug -1 .. Fatal 5.
enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kDPanic = 3, kPanic = 4, kFatal = 5 };

std::string_view LevelName(Level level);  // "debug", "info", ...
// Reads "debug", "info", "warn", "warning", "error", "dpanic", "panic", "fatal" in any case; "" is Info.
Result<Level> ParseLevel(std::string_view text);

// A level shared by loggers; changing it applies at once to every logger built over it.
class AtomicLevel {
 public:
  explicit AtomicLevel(Level level = Level::kInfo) : v_(std::make_shared<std::atomic<int8_t>>(int8_t(level))) {}
  Level Get() const { return Level(v_->load(std::memory_order_relaxed)); }
  void Set(Level level) const { v_->store(int8_t(level), std::memory_order_relaxed); }
  bool Enabled(Level level) const { return int8_t(level) >= v_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<int8_t>> v_;
};

// One named value of a log entry. Fields only borrow what they point at: they live for the call that logs them,
// so building and dropping a field allocates nothing.
struct Field {
  enum class Kind : uint8_t { kString, kInt, kUint, kFloat, kBool, kDuration, kError, kJSON, kStrings, kTime };
  std::string_view key;
  Kind kind = Kind::kString;
  std::string_view str;  // kString; kJSON holds a serialised JSON value
  union {
    int64_t i;  // kInt, kDuration (nanoseconds), kTime (nanoseconds since the Unix epoch)
    uint64_t u;
    double f;
    bool b;
  } num{};
  const Error* err = nullptr;            // kError
  std::span<const std::string> strings;  // kStrings
};

inline Field String(std::string_view key, std::string_view value) {
  Field f;
  f.key = key;
  f.str = value;
  return f;
}
inline Field Int(std::string_view key, int64_t value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kInt;
  f.num.i = value;
  return f;
}
inline Field Uint(std::string_view key, uint64_t value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kUint;
  f.num.u = value;
  return f;
}
inline Field Float(std::string_view key, double value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kFloat;
  f.num.f = value;
  return f;
}
inline Field Bool(std::string_view key, bool value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kBool;
  f.num.b = value;
  return f;
}
inline Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kDuration;
  f.num.i = value.count();
  return f;
}
// A point in time, written as the entry's own time is (the time encoder of the settings).
inline Field Time(std::string_view key, std::chrono::system_clock::time_point value) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kTime;
  f.num.i = std::chrono::duration_cast<std::chrono::nanoseconds>(value.time_since_epoch()).count();
  return f;
}
// An error under the key "error" (or key): written as its text, plus "<key>Verbose" with the detailed form
// when that differs.
inline Field Err(const Error& err, std::string_view key = "error") {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kError;
  f.err = &err;
  return f;
}
// A value that is already serialised JSON text.
inline Field JSON(std::string_view key, std::string_view json) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kJSON;
  f.str = json;
  return f;
}
inline Field Strings(std::string_view key, std::span<const std::string> values) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::kStrings;
  f.strings = values;
  return f;
}

// A field that owns its key and value, kept by loggers made with With.
struct OwnedField {
  std::string key;
  Field::Kind kind = Field::Kind::kString;
  std::string str;
  decltype(Field::num) num{};
  Error err;
  std::vector<std::string> strings;

  static OwnedField From(const Field& f);
  Field field() const;  // a borrowed view of this field
};

struct Entry {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string_view logger_name;
  std::string_view message;
  std::string_view stack;  // a stack trace given explicitly; entries get none on their own
};

// Where loggers take entry times from; tests give a fixed or stepping clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// Where entries go. Cores decide what they let through and how they encode.
class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level level) const = 0;
  // context: the fields of the logger (With), in the order added; fields: those of the entry.
  virtual void Write(const Entry& entry, std::span<const OwnedField> context, std::span<const Field> fields) = 0;
  virtual void Sync() = 0;
  // A core that also decides per entry (sampling); false drops the entry before anything is encoded.
  virtual bool Check(const Entry& entry) { return Enabled(entry.level); }
};

// A structured logger: a cheap handle over a core, with a name and context fields.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Log(Level level, std::string_view msg, std::span<const Field> fields) const;
  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) const { Log(Level::kDebug, msg, fields); }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const { Log(Level::kInfo, msg, fields); }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const { Log(Level::kWarn, msg, fields); }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const { Log(Level::kError, msg, fields); }
  // Writes the entry, flushes and ends the process with exit code 1.
  [[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {}) const;

  bool Enabled(Level level) const { return core_ && core_->Enabled(level); }
  // A child logger whose entries also carry fields.
  Logger With(std::initializer_list<Field> fields) const;
  // A child logger named name, or parent.name when this one is named.
  Logger Named(std::string_view name) const;
  // The same logger over another core (the service host swaps the output).
  Logger WithCore(std::shared_ptr<Core> core) const;
  // The same logger taking entry times from clock (nullptr: the system clock).
  Logger WithClock(std::shared_ptr<const Clock> clock) const;
  void Sync() const;

  const std::shared_ptr<Core>& core() const { return core_; }
  const std::string& name() const { return name_; }
  std::span<const OwnedField> context() const;

 private:
  // The fields of one With and the logger it was called on. Thousands of loggers can share a parent (one per
  // scrape target), so each keeps only its own fields; the whole list is put together the first time it logs.
  struct ContextNode {
    std::shared_ptr<const ContextNode> parent;
    std::vector<OwnedField> own;
    mutable std::once_flag flattened;
    mutable std::vector<OwnedField> all;
    std::span<const OwnedField> Fields() const;
  };

  std::shared_ptr<Core> core_;
  std::string name_;
  std::shared_ptr<const ContextNode> context_;
  std::shared_ptr<const Clock> clock_;

  std::chrono::system_clock::time_point Now() const;
};

// A logger that drops everything.
Logger Nop();

}  // namespace quorv::log

/*
 * Turns each log record into an owned, text-only entry and keeps it in memory, so that tests can
 * ask later what was logged. Write flattens context and entry fields into one sorted map through
 * FieldText, echoes the line to standard error if asked, then appends the entry under the mutex.
 * The readers take the same mutex and return copies, so a result already handed out is unaffected
 * by later writes.
 */
#include "core/env/testing/recording_core.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

namespace quorv::env::testing {

namespace {

// Durations and times come out as bare integers without a unit, and a null error gives an empty
// string.
std::string FieldText(const log::Field& f) {
  using K = log::Field::Kind;
  switch (f.kind) {
    case K::kString:
    case K::kJSON: return std::string(f.str);
    case K::kInt:
    case K::kDuration:
    case K::kTime: return std::to_string(f.num.i);
    case K::kUint: return std::to_string(f.num.u);
    case K::kFloat: return fmt::format("{}", f.num.f);
    case K::kBool: return f.num.b ? "true" : "false";
    case K::kError: return f.err ? f.err->Message() : std::string();
    case K::kStrings: return fmt::format("{}", fmt::join(f.strings, ","));
  }
  return {};
}

}  // namespace

void RecordingCore::Write(const log::Entry& entry, std::span<const log::OwnedField> context,
                          std::span<const log::Field> fields) {
  RecordedEntry e{entry.level, std::string(entry.logger_name), std::string(entry.message), {}};
  for (const auto& c : context) e.fields[c.key] = FieldText(c.field());
  // Stored second, so a key that is also in the context ends up with the entry's value.
  for (const auto& f : fields) e.fields[std::string(f.key)] = FieldText(f);
  // Works on the local entry alone, so the mutex is not held during the output.
  if (echo_) {
    std::string line = fmt::format("[{}] {}", log::LevelName(e.level), e.message);
    for (const auto& [k, v] : e.fields) line += fmt::format(" {}={}", k, v);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  absl::MutexLock lock(&mu_);
  entries_.push_back(std::move(e));
}

void RecordingCore::Sync() {
  absl::MutexLock lock(&mu_);
  ++syncs_;
}

std::vector<RecordedEntry> RecordingCore::Entries() const {
  absl::MutexLock lock(&mu_);
  return entries_;
}

std::vector<RecordedEntry> RecordingCore::Find(std::string_view message) const {
  absl::MutexLock lock(&mu_);
  std::vector<RecordedEntry> out;
  for (const auto& e : entries_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

int RecordingCore::syncs() const {
  absl::MutexLock lock(&mu_);
  return syncs_;
}

RecordingLogger NewRecordingLogger(log::Level level, bool echo_to_stderr) {
  auto core = std::make_shared<RecordingCore>(level, echo_to_stderr);
  return {core, log::Logger(core)};
}

}  // namespace quorv::env::testing

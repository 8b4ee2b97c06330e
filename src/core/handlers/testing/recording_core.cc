/*
 * Flattens each log entry into strings and stores it for tests to look up. Write does the
 * rendering before it takes the lock, and readers get copies, so a result does not change as
 * logging goes on.
 */
#include "core/handlers/testing/recording_core.h"

#include <fmt/format.h>

namespace quorv::handlers::testing {
namespace {

std::string Text(const log::Field& f) {
  switch (f.kind) {
    case log::Field::Kind::kString:
    case log::Field::Kind::kJSON: return std::string(f.str);
    case log::Field::Kind::kInt:
    case log::Field::Kind::kDuration: return std::to_string(f.num.i);
    case log::Field::Kind::kUint: return std::to_string(f.num.u);
    case log::Field::Kind::kFloat: return fmt::format("{}", f.num.f);
    case log::Field::Kind::kBool: return f.num.b ? "true" : "false";
    // A null error becomes an empty string, so the key is still recorded.
    case log::Field::Kind::kError: return f.err ? f.err->Message() : std::string();
    case log::Field::Kind::kStrings: return fmt::format("{}", fmt::join(f.strings, ","));
  }
  return {};
}

}  // namespace

void RecordingCore::Write(const log::Entry& entry, std::span<const log::OwnedField> context,
                          std::span<const log::Field> fields) {
  RecordedEntry e{entry.level, std::string(entry.logger_name), std::string(entry.message), {}};
  for (const auto& f : context) e.fields[f.key] = Text(f.field());
  // Runs after the context loop, so a field of the call replaces a context field with the same
  // key.
  for (const auto& f : fields) e.fields[std::string(f.key)] = Text(f);
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
}

std::vector<RecordedEntry> RecordingCore::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<RecordedEntry> RecordingCore::WithMessage(std::string_view message) const {
  std::vector<RecordedEntry> out;
  // Entries() locks and copies, so this function takes no lock itself; holding mu_ here would lock
  // it twice.
  for (auto& e : Entries()) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

}  // namespace quorv::handlers::testing

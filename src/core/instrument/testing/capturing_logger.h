/*
 * Stores each log entry as an owned copy under a mutex, so that a test can log from several
 * threads and inspect the result later. Write flattens the logger's context fields and the call's
 * own fields into one entry, with time fields in a separate map, and Entries hands back a copy of
 * the list.
 */
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log/logger.h"

// A logger whose entries are kept in memory, for tests.
namespace quorv::instrument::testing {

struct LoggedEntry {
  log::Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;             // string and error fields as text
  std::map<std::string, std::chrono::system_clock::time_point> times;  // time fields

  std::optional<std::chrono::system_clock::time_point> Time(const std::string& key) const {
    auto it = times.find(key);
    if (it == times.end()) return std::nullopt;
    return it->second;
  }

  // Returns the first match, and since context fields are stored first, they win over a call field
  // of the same key. A missing key gives an empty string, just like an empty value.
  std::string Field(std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) return v;
    }
    return {};
  }
};

class CapturingCore final : public log::Core {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Write(const log::Entry& e, std::span<const log::OwnedField> context,
             std::span<const log::Field> fields) override {
    LoggedEntry le{e.level, std::string(e.message), {}};
    auto add = [&](const log::Field& f) {
      if (f.kind == log::Field::Kind::kTime) {
        // The field holds nanoseconds since the epoch; the cast drops what the system clock's own
        // tick cannot hold. A repeated time key keeps the last value.
        le.times[std::string(f.key)] = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(f.num.i)));
      }
      std::string v;
      if (f.kind == log::Field::Kind::kError && f.err) {
        v = f.err->Message();
      } else {
        v = std::string(f.str);
      }
      le.fields.emplace_back(std::string(f.key), std::move(v));
    };
    for (const auto& c : context) add(c.field());
    for (const auto& f : fields) add(f);
    // The entry is built before the lock is taken, which keeps the locked part to one move.
    absl::MutexLock l(&mu_);
    entries_.push_back(std::move(le));
  }
  void Sync() override {}

  std::vector<LoggedEntry> Entries() const {
    absl::MutexLock l(&mu_);
    return entries_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<LoggedEntry> entries_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::instrument::testing

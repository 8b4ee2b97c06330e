#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/log/logger.h"

// Test support: a logging core that keeps every entry in memory.
namespace quorv::env::testing {

struct RecordedEntry {
  log::Level level;
  std::string logger_name;
  std::string message;
  // Context fields, then entry fields, by key, in text form (errors as their message).
  std::map<std::string, std::string> fields;

  bool Has(const std::string& key) const { return fields.count(key) > 0; }
};

class RecordingCore final : public log::Core {
 public:
  explicit RecordingCore(log::Level level = log::Level::kDebug, bool echo_to_stderr = false)
      : level_(level), echo_(echo_to_stderr) {}

  bool Enabled(log::Level level) const override { return level_.Enabled(level); }
  void Write(const log::Entry& entry, std::span<const log::OwnedField> context,
             std::span<const log::Field> fields) override;
  void Sync() override;

  std::vector<RecordedEntry> Entries() const;
  // Entries with this message.
  std::vector<RecordedEntry> Find(std::string_view message) const;
  int syncs() const;
  void SetLevel(log::Level level) { level_.Set(level); }

 private:
  log::AtomicLevel level_;
  bool echo_;  // for death tests, whose output is all that survives the child
  mutable absl::Mutex mu_;
  std::vector<RecordedEntry> entries_ ABSL_GUARDED_BY(mu_);
  int syncs_ ABSL_GUARDED_BY(mu_) = 0;
};

// A logger over a new recording core, and that core.
struct RecordingLogger {
  std::shared_ptr<RecordingCore> core;
  log::Logger logger;
};
RecordingLogger NewRecordingLogger(log::Level level = log::Level::kDebug, bool echo_to_stderr = false);

}  // namespace quorv::env::testing

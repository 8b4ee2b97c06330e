#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/logger.h"

namespace quorv::handlers::testing {

struct RecordedEntry {
  log::Level level;
  std::string logger_name;
  std::string message;
  std::map<std::string, std::string> fields;  // strings as they are, others in a plain text form
};

// A core that keeps every entry at or above its level.
class RecordingCore final : public log::Core {
 public:
  explicit RecordingCore(log::AtomicLevel level = log::AtomicLevel(log::Level::kDebug)) : level_(level) {}

  bool Enabled(log::Level level) const override { return level_.Enabled(level); }
  void Write(const log::Entry& entry, std::span<const log::OwnedField> context,
             std::span<const log::Field> fields) override;
  void Sync() override {}

  std::vector<RecordedEntry> Entries() const;
  std::vector<RecordedEntry> WithMessage(std::string_view message) const;

 private:
  log::AtomicLevel level_;
  mutable std::mutex mu_;
  std::vector<RecordedEntry> entries_;
};

}  // namespace quorv::handlers::testing

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/log/logger.h"

namespace quorv::log {

struct SamplerOptions {
  std::chrono::nanoseconds tick = std::chrono::seconds(1);
  uint64_t first = 100;       // entries of a message and level that pass in each window
  uint64_t thereafter = 100;  // then every thereafter-th passes; 0 drops the rest of the window

  Result<void> Validate() const;
};

// Limits how often one message is written: per message text and level, the first `first` entries of a window
// of `tick` pass, then every `thereafter`-th. A window starts with the first entry after the previous one
// ended. Counters are kept in a fixed table indexed by a hash of the message, so a check allocates nothing;
// messages whose hashes collide share a counter.
class SamplerCore final : public Core {
 public:
  static Result<std::shared_ptr<SamplerCore>> New(std::shared_ptr<Core> core, SamplerOptions options);

  bool Enabled(Level level) const override { return core_->Enabled(level); }
  bool Check(const Entry& entry) override;
  void Write(const Entry& entry, std::span<const OwnedField> context, std::span<const Field> fields) override {
    core_->Write(entry, context, fields);
  }
  void Sync() override { core_->Sync(); }

  const std::shared_ptr<Core>& inner() const { return core_; }

 private:
  static constexpr int kLevels = 7;
  static constexpr uint32_t kCountersPerLevel = 4096;

  struct Counter {
    std::atomic<int64_t> reset_at{0};
    std::atomic<uint64_t> count{0};
  };

  SamplerCore(std::shared_ptr<Core> core, SamplerOptions options);
  uint64_t IncCheckReset(Counter& c, int64_t now_nanos);

  std::shared_ptr<Core> core_;
  SamplerOptions options_;
  std::unique_ptr<Counter[]> counters_;
};

// A twin of logger for busy code paths: per message text and level, the first entry of each 10-second window
// passes, then every 100th. It shares the logger's fields, name, level and outputs; its entries also pass the
// logger's own sampling.
Logger WithLowSampling(const Logger& logger);

}  // namespace quorv::log

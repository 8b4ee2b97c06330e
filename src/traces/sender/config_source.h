#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <memory>

#include "wire/slimspan/slim_span.h"

// The backend's span-sender settings, held once for the process: written by the backend sync task, read by every
// receiver's sender.
namespace quorv::traces::sender {

namespace slimspan = wire::slimspan;

// What the senders read.
class ConfigReader {
 public:
  virtual ~ConfigReader() = default;
  // A copy of the settings held; all fields 0 when none are.
  virtual slimspan::SpanBatchSenderConfig Get() const = 0;
};

class ConfigSource final : public ConfigReader {
 public:
  explicit ConfigSource(std::shared_ptr<const slimspan::SpanBatchSenderConfig> cfg = nullptr) : cfg_(std::move(cfg)) {}

  // Holds cfg itself, which may be null (read as all fields 0).
  void Set(std::shared_ptr<const slimspan::SpanBatchSenderConfig> cfg) ABSL_LOCKS_EXCLUDED(mu_);
  // Set with the configuration's sender settings: null when cfg is null or has none. Never fails.
  void SetFromConfig(const slimspan::CollectorConfig* cfg) ABSL_LOCKS_EXCLUDED(mu_);
  slimspan::SpanBatchSenderConfig Get() const override ABSL_LOCKS_EXCLUDED(mu_);

 private:
  mutable absl::Mutex mu_;
  std::shared_ptr<const slimspan::SpanBatchSenderConfig> cfg_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::traces::sender

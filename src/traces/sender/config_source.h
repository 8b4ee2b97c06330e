#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <memory>

#include "wire/slimspan/slim_span.h"

// The backend's span-sender parameters, held once per process: the backend sync writes them, every receiver's
// dynamic sender reads them.
namespace quorv::traces::sender {

using wire::slimspan::CollectorConfig;
using wire::slimspan::SpanBatchSenderConfig;

// Read access to the current sender parameters.
class ConfigReader {
 public:
  virtual ~ConfigReader() = default;
  // A copy of the parameters in force; all fields 0 while none are held.
  virtual SpanBatchSenderConfig Get() const = 0;
};

class ConfigSource final : public ConfigReader {
 public:
  ConfigSource() = default;
  explicit ConfigSource(std::shared_ptr<const SpanBatchSenderConfig> cfg) : cfg_(std::move(cfg)) {}

  // Holds this reference itself (null reads as all fields 0).
  void Set(std::shared_ptr<const SpanBatchSenderConfig> cfg);
  // Holds the collector configuration's sender parameters, or none when either is absent.
  void SetFromConfig(const CollectorConfig* cfg);

  SpanBatchSenderConfig Get() const override;

 private:
  mutable absl::Mutex mu_;
  std::shared_ptr<const SpanBatchSenderConfig> cfg_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::traces::sender

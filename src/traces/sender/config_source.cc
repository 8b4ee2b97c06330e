/*
 * Guards one shared parameter set with a reader/writer lock, so each Get copies a whole set and
 * never a mix of two.
 */
#include "traces/sender/config_source.h"

namespace quorv::traces::sender {

void ConfigSource::Set(std::shared_ptr<const SpanBatchSenderConfig> cfg) {
  absl::WriterMutexLock lock(&mu_);
  cfg_ = std::move(cfg);
}

void ConfigSource::SetFromConfig(const CollectorConfig* cfg) {
  if (cfg == nullptr || !cfg->span_batch_sender_config) {
    Set(nullptr);
    return;
  }
  // Copied, so the held parameters don't depend on the caller's cfg staying alive.
  Set(std::make_shared<const SpanBatchSenderConfig>(*cfg->span_batch_sender_config));
}

SpanBatchSenderConfig ConfigSource::Get() const {
  absl::ReaderMutexLock lock(&mu_);
  if (!cfg_) return SpanBatchSenderConfig{};
  return *cfg_;
}

}  // namespace quorv::traces::sender

#include "traces/sender/config_source.h"

namespace quorv::traces::sender {

void ConfigSource::Set(std::shared_ptr<const slimspan::SpanBatchSenderConfig> cfg) {
  absl::MutexLock lock(&mu_);
  cfg_ = std::move(cfg);
}

void ConfigSource::SetFromConfig(const slimspan::CollectorConfig* cfg) {
  if (cfg == nullptr || !cfg->span_batch_sender_config) {
    Set(nullptr);
    return;
  }
  Set(std::make_shared<const slimspan::SpanBatchSenderConfig>(*cfg->span_batch_sender_config));
}

slimspan::SpanBatchSenderConfig ConfigSource::Get() const {
  absl::ReaderMutexLock lock(&mu_);
  return cfg_ ? *cfg_ : slimspan::SpanBatchSenderConfig{};
}

}  // namespace quorv::traces::sender

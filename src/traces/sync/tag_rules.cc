/*
 * Replaces the stored tag rules and the receiver switch from a collector configuration; the rules
 * are read and swapped under a mutex and handed out as copies, while the switch is a separate
 * atomic.
 */
#include "traces/sync/tag_rules.h"

namespace quorv::traces::sync {

void TagRulesSource::Set(const slimspan::CollectorConfig* cfg) {
  if (cfg == nullptr) return;
  SetTagRules(*cfg);
  enable_bin_receiver_.store(!cfg->bin_receiver || cfg->bin_receiver->enabled, std::memory_order_release);
}

void TagRulesSource::SetTagRules(const slimspan::CollectorConfig& cfg) {
  TagRules rules;
  if (cfg.kubernetes && cfg.kubernetes->enabled) {
    rules.span_decorator_config.enabled = true;
    rules.span_decorator_config.tags = cfg.kubernetes->tag_rules;
  }
  // The rules are built before the lock is taken, so readers wait only for the move.
  absl::MutexLock lock(&mu_);
  tag_rules_ = std::move(rules);
}

TagRules TagRulesSource::Get() const {
  absl::ReaderMutexLock lock(&mu_);
  return tag_rules_;
}

std::shared_ptr<TagRulesSource> NewTagRulesSource() { return std::make_shared<TagRulesSource>(); }

}  // namespace quorv::traces::sync

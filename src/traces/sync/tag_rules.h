#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <memory>
#include <vector>

#include "wire/slimspan/slim_span.h"

// The holder of the backend's tag rules and of its binary-receiver switch, as the last collector configuration
// sent them. The backend sync task is the one writer.
namespace quorv::traces::sync {

namespace slimspan = wire::slimspan;

struct SpanDecoratorConfiguration {
  bool enabled = false;
  std::vector<slimspan::TagRule> tags;
  bool operator==(const SpanDecoratorConfiguration&) const = default;
};

struct TagRules {
  SpanDecoratorConfiguration span_decorator_config;
  bool operator==(const TagRules&) const = default;
};

class TagRulesSource {
 public:
  // Rules off with no list, binary receiver on.
  TagRulesSource() = default;

  // Nothing when cfg is null. Otherwise the rules become those of cfg's kubernetes block when it is present and
  // enabled, else off with no list (the top-level tag_rules and allow_all_tags are not looked at); then the switch
  // becomes bin_receiver's enabled flag, or on when that block is absent. A reader may see the new rules with the
  // old switch for a moment.
  void Set(const slimspan::CollectorConfig* cfg) ABSL_LOCKS_EXCLUDED(mu_);
  TagRules Get() const ABSL_LOCKS_EXCLUDED(mu_);
  bool EnableBinReceiver() const { return enable_bin_receiver_.load(std::memory_order_acquire); }

 private:
  void SetTagRules(const slimspan::CollectorConfig& cfg) ABSL_LOCKS_EXCLUDED(mu_);

  mutable absl::Mutex mu_;
  TagRules tag_rules_ ABSL_GUARDED_BY(mu_);
  std::atomic<bool> enable_bin_receiver_{true};
};

std::shared_ptr<TagRulesSource> NewTagRulesSource();

}  // namespace quorv::traces::sync

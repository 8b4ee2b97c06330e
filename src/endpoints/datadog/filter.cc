/*
 * Turns include and exclude lists into one compiled rule set and publishes it for concurrent
 * readers. Start-up and later configuration updates share Load, which compiles first and stores
 * only on success; New returns its error to the caller, while LoadFromConfig logs it.
 */
#include "endpoints/datadog/filter.h"

namespace quorv::endpoints::datadog {

std::string ChainRegex(const std::vector<std::string>& patterns) {
  // "()" matches just the empty name, which Match rejects anyway. An empty include list therefore
  // forwards nothing, and an empty exclude list removes nothing.
  if (patterns.empty()) return "()";
  std::string out = "(";
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) out += '|';
    out += '(';
    out += patterns[i];
    out += ')';
  }
  out += ')';
  return out;
}

Result<std::shared_ptr<const CompiledRules>> CompiledRules::FromStrings(const std::vector<std::string>& include,
                                                                        const std::vector<std::string>& exclude) {
  // Null is a success here: Load stores it, and GetFilter then reports that no rules are loaded.
  if (include.empty() && exclude.empty()) return std::shared_ptr<const CompiledRules>();
  auto inc = dfa::New(ChainRegex(include));
  if (!inc) return Fail(errors::Propagate(inc.error()));
  auto exc = dfa::New(ChainRegex(exclude));
  if (!exc) return Fail(errors::Propagate(exc.error()));
  return std::shared_ptr<const CompiledRules>(new CompiledRules(std::move(*inc), std::move(*exc)));
}

Result<std::shared_ptr<DynamicForwardFilterProvider>> DynamicForwardFilterProvider::New(
    log::Logger logger, const config::DatadogProxyConfiguration& cfg) {
  std::shared_ptr<DynamicForwardFilterProvider> p(new DynamicForwardFilterProvider(std::move(logger)));
  if (auto r = p->Load(cfg); !r) return Fail(errors::Propagate(r.error()));
  return p;
}

Result<void> DynamicForwardFilterProvider::Load(const config::DatadogProxyConfiguration& cfg) {
  auto rules = CompiledRules::FromStrings(cfg.include, cfg.exclude);
  if (!rules) return Fail(errors::Propagate(rules.error()));
  // The release store pairs with the acquire load in GetFilter, so a reader that sees the new
  // pointer also sees the finished automata.
  rules_.store(std::move(*rules), std::memory_order_release);
  // Recorded only after success, so a rejected list still differs on the next update and is tried
  // again.
  curr_config_ = cfg;
  logger_.Info("loaded new remote datadog proxy configuration", {log::String("config", cfg.String())});
  return {};
}

void DynamicForwardFilterProvider::LoadFromConfig(const config::DynamicConfiguration& cfg) {
  const config::DatadogProxyConfiguration& next = cfg.datadog_proxy_configuration;
  if (next.Equals(curr_config_)) return;
  if (auto r = Load(next); !r) {
    logger_.Error("error loading datadog proxy configuration", {log::Err(r.error())});
  }
}

}  // namespace quorv::endpoints::datadog

#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "core/config/dynamic_config.h"
#include "core/log/logger.h"
#include "endpoints/dfa/regexp.h"

// Which Datadog metric names the proxy forwards: an include and an exclude list of full-match patterns, compiled
// into automata and swapped in whole when the backend sends new lists.
namespace quorv::endpoints::datadog {

class ForwardingFilter {
 public:
  virtual ~ForwardingFilter() = default;
  // Whether the entry named name is forwarded. Lock-free and allocation-free.
  virtual bool Match(std::string_view name) const = 0;
};

class ForwardingFilterProvider {
 public:
  virtual ~ForwardingFilterProvider() = default;
  // The current filter, which stays valid for as long as the caller holds it, and whether rules are loaded at
  // all. A request takes one snapshot and judges all its names by it.
  virtual std::pair<std::shared_ptr<const ForwardingFilter>, bool> GetFilter() const = 0;
};

// The provider used when the dynamic filter is switched off: every name passes, the empty one included.
class AlwaysMatchingProvider final : public ForwardingFilterProvider,
                                     public ForwardingFilter,
                                     public std::enable_shared_from_this<AlwaysMatchingProvider> {
 public:
  bool Match(std::string_view) const override { return true; }
  std::pair<std::shared_ptr<const ForwardingFilter>, bool> GetFilter() const override {
    return {shared_from_this(), true};
  }
};

// Each list joined into one pattern: "()" for an empty list, else "((p1)|(p2)...)", the patterns unchanged.
std::string ChainRegex(const std::vector<std::string>& patterns);

// A compiled include and exclude pair; read-only once built.
class CompiledRules final : public ForwardingFilter {
 public:
  // No rules (nullptr) when both lists are empty; otherwise both lists compiled, include first.
  static Result<std::shared_ptr<const CompiledRules>> FromStrings(const std::vector<std::string>& include,
                                                                  const std::vector<std::string>& exclude);
  // Not empty, matches include, does not match exclude.
  bool Match(std::string_view name) const override {
    return !name.empty() && include_.MatchString(name) && !exclude_.MatchString(name);
  }

 private:
  CompiledRules(dfa::Regexp include, dfa::Regexp exclude)
      : include_(std::move(include)), exclude_(std::move(exclude)) {}
  dfa::Regexp include_;
  dfa::Regexp exclude_;
};

// The dynamic filter: its lists come from the configuration file at start and from the gateway's answers later.
// One writer (the gateway poller's task) and any number of readers.
class DynamicForwardFilterProvider final : public ForwardingFilterProvider {
 public:
  // Loads the start-up lists; an error of theirs fails the construction.
  static Result<std::shared_ptr<DynamicForwardFilterProvider>> New(log::Logger logger,
                                                                   const config::DatadogProxyConfiguration& cfg);

  // The gateway poller's callback: compiles the record's lists when they differ, in order, from the ones compiled
  // last; a failure is logged at Error and the rules in force stay.
  void LoadFromConfig(const config::DynamicConfiguration& cfg);

  std::pair<std::shared_ptr<const ForwardingFilter>, bool> GetFilter() const override {
    auto rules = rules_.load(std::memory_order_acquire);
    if (!rules) return {nullptr, false};
    return {std::move(rules), true};
  }

 private:
  explicit DynamicForwardFilterProvider(log::Logger logger) : logger_(std::move(logger)) {}
  Result<void> Load(const config::DatadogProxyConfiguration& cfg);

  std::atomic<std::shared_ptr<const CompiledRules>> rules_;
  // The lists compiled last; touched by the one writer only.
  config::DatadogProxyConfiguration curr_config_;
  log::Logger logger_;
};

}  // namespace quorv::endpoints::datadog

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/instrument/scope/buckets.h"
#include "core/instrument/scope/metrics.h"
#include "core/instrument/scope/reporter.h"
#include "core/instrument/scope/sanitize.h"

// Hierarchical metric scopes: a root scope with a prefix and common tags, sub-scopes that extend the name,
// tagged scopes that add tags, and the counters, gauges, timers and histograms in them. The root reports every
// counter and gauge of every scope below it into its reporter at its interval.
namespace quorv::instrument::scope {

// Closes something and says how that went.
using Closer = std::function<Error()>;

namespace internal {
struct ScopeImpl;
}

struct ScopeOptions {
  std::string prefix;
  Tags tags;
  std::shared_ptr<CachedStatsReporter> reporter;  // none: the scope records into nothing
  std::optional<SanitizeOptions> sanitize_options;
  std::string separator = ".";
};

// A handle on a scope; copies refer to the same scope. A default-constructed Scope is the no-op scope: it hands
// out metrics that record nothing.
class Scope {
 public:
  Scope() = default;

  // The same name (and this scope's tags) gives the same metric every time.
  scope::Counter Counter(std::string_view name) const;
  scope::Gauge Gauge(std::string_view name) const;
  scope::Timer Timer(std::string_view name) const;
  // A timer that a Prometheus reporter keeps as a summary of these quantiles (over its 10-minute window), whatever
  // the timer kind it gives other timers. The objectives of the first call for a name are the ones kept.
  scope::Timer Summary(std::string_view name, const std::vector<Objective>& objectives) const;
  // The buckets of the first call for a name are the ones kept.
  scope::Histogram Histogram(std::string_view name, const Buckets& buckets) const;

  // A scope with these tags added (replacing tags of the same key).
  Scope Tagged(const Tags& tags) const;
  // A scope whose names are prefixed with name and the separator.
  Scope SubScope(std::string_view name) const;

  bool IsNoop() const { return impl_ == nullptr; }
  // The name prefix of this scope (already sanitised) and its tags.
  std::string Prefix() const;
  Tags GetTags() const;
  bool SameScope(const Scope& o) const { return impl_ == o.impl_; }

 private:
  friend std::pair<Scope, Closer> NewRootScope(ScopeOptions options, Duration interval);
  explicit Scope(std::shared_ptr<internal::ScopeImpl> impl) : impl_(std::move(impl)) {}
  // A timer, a summary of objectives when they are given.
  scope::Timer NamedTimer(std::string_view name, const std::vector<Objective>* objectives) const;
  std::shared_ptr<internal::ScopeImpl> impl_;
};

// A root scope reporting at interval (reports only when closed for an interval of zero or less). The closer
// stops reporting after one last report and a flush; later calls do nothing. Dropping every handle and the
// closer does the same.
std::pair<Scope, Closer> NewRootScope(ScopeOptions options, Duration interval);

}  // namespace quorv::instrument::scope

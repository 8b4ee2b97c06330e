#pragma once

#include <absl/synchronization/mutex.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/instrument/prom/collector.h"

namespace quorv::instrument::prom {

// The error of a registration that repeats an earlier one; existing is the collector already registered.
class AlreadyRegisteredNode final : public errors::Node {
 public:
  explicit AlreadyRegisteredNode(std::shared_ptr<Collector> existing) : existing_(std::move(existing)) {}
  std::string Message() const override { return "duplicate metrics collector registration attempted"; }
  const std::shared_ptr<Collector>& existing() const { return existing_; }

 private:
  std::shared_ptr<Collector> existing_;
};

// Collectors by what they describe. A name keeps one set of label names and one help text: a collector that
// would export it differently is refused at registration. Safe for concurrent use.
class Registry final : public Gatherer {
 public:
  Error Register(std::shared_ptr<Collector> collector);
  // True when the collector was registered.
  bool Unregister(const std::shared_ptr<Collector>& collector);

  // Every family, sorted by name, each family's series sorted by label values; empty families are left out.
  // Series that contradict their family (another type or help, the same labels twice) are dropped and named in
  // the error.
  GatherResult Gather() const override;

 private:
  mutable absl::Mutex mu_;
  std::map<uint64_t, std::shared_ptr<Collector>> collectors_by_id_ ABSL_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Collector>> unchecked_ ABSL_GUARDED_BY(mu_);
  std::set<uint64_t> desc_ids_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, uint64_t> dim_hashes_by_name_ ABSL_GUARDED_BY(mu_);
};

// Sorts and checks gathered fragments as the registry does: merges fragments of one name, sorts families by
// name and series by label values, drops empty families and inconsistent series. Errors are added to *errs.
std::vector<MetricFamily> NormalizeFamilies(std::vector<MetricFamily> fragments, std::vector<Error>* errs);

}  // namespace quorv::instrument::prom

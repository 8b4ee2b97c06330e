#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/instrument/prom/collector.h"

namespace quorv::instrument::prom {

// Another registry exported through the same handler; its family names get sub_scope and "_" in front when
// sub_scope is not empty.
struct ExternalRegistry {
  std::shared_ptr<const Gatherer> registry;
  std::string sub_scope;
};

// The families of a primary registry, then those of each external registry in order, with common labels added
// to every series.
class MultiGatherer final : public Gatherer {
 public:
  MultiGatherer(std::shared_ptr<const Gatherer> primary, std::vector<ExternalRegistry> external,
                std::map<std::string, std::string> common_labels);

  // An external registry that fails to gather ends the gathering there: its error is returned with what was
  // gathered before it.
  GatherResult Gather() const override;

 private:
  void AddCommonLabels(MetricFamily* family) const;

  std::shared_ptr<const Gatherer> primary_;
  std::vector<ExternalRegistry> external_;
  std::vector<LabelPair> common_labels_;
};

}  // namespace quorv::instrument::prom

/*
 * Gathers several registries into one result, primary first, and extends each series with the
 * common labels. Errors are treated differently by source: one from the primary is kept while
 * gathering goes on, one from an external registry stops the loop.
 */
#include "core/instrument/prom/multi_gatherer.h"

#include <fmt/format.h>

namespace quorv::instrument::prom {

MultiGatherer::MultiGatherer(std::shared_ptr<const Gatherer> primary, std::vector<ExternalRegistry> external,
                             std::map<std::string, std::string> common_labels)
    : primary_(std::move(primary)), external_(std::move(external)) {
  for (auto& [k, v] : common_labels) common_labels_.push_back({k, v});
}

void MultiGatherer::AddCommonLabels(MetricFamily* family) const {
  if (common_labels_.empty()) return;
  for (Metric& m : family->metrics) {
    // Builds a new list because the old one is const and may be shared with the stored series,
    // which must not gain these labels.
    auto labels = std::make_shared<std::vector<LabelPair>>(m.label_pairs().begin(), m.label_pairs().end());
    labels->insert(labels->end(), common_labels_.begin(), common_labels_.end());
    m.labels = std::move(labels);
  }
}

GatherResult MultiGatherer::Gather() const {
  GatherResult result = primary_->Gather();
  for (MetricFamily& f : result.families) AddCommonLabels(&f);
  for (const ExternalRegistry& ext : external_) {
    GatherResult r = ext.registry->Gather();
    if (r.error) {
      // The failing registry's own families are dropped. If the primary also failed, both messages
      // are kept, joined by a newline.
      result.error = result.error ? errors::Errorf("{}\n{}", result.error.Message(), r.error.Message()) : r.error;
      return result;
    }
    for (MetricFamily& f : r.families) {
      if (!ext.sub_scope.empty()) f.name = fmt::format("{}_{}", ext.sub_scope, f.name);
      AddCommonLabels(&f);
      result.families.push_back(std::move(f));
    }
  }
  return result;
}

}  // namespace quorv::instrument::prom

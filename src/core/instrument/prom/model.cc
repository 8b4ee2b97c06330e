/*
 * Names the metric types and freezes label lists into shared, sorted form.
 */
#include "core/instrument/prom/model.h"

#include <algorithm>

namespace quorv::instrument::prom {

std::string_view MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kSummary: return "summary";
    case MetricType::kUntyped: return "untyped";
    case MetricType::kHistogram: return "histogram";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new enumerator is not handled.
  return "untyped";
}

Labels MakeLabels(std::vector<LabelPair> pairs) {
  // Duplicate names are kept, in no defined order.
  std::sort(pairs.begin(), pairs.end(), [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  return std::make_shared<const std::vector<LabelPair>>(std::move(pairs));
}

}  // namespace quorv::instrument::prom

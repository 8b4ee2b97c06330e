/*
 * Converts metric types to texts and back through one table indexed by enum value, so its entries
 * must keep the enum's order; whatever has no match in either direction becomes unknown.
 */
#include "model/metric_type.h"

#include <array>

namespace quorv::model {
namespace {

constexpr std::array<std::string_view, kMetricTypeCount> kTexts = {"unknown",        "counter", "gauge", "histogram",
                                                                   "gaugehistogram", "summary", "info",  "stateset"};

}  // namespace

std::string_view MetricTypeText(MetricType t) {
  const auto i = static_cast<size_t>(t);
  return i < kTexts.size() ? kTexts[i] : kTexts[0];
}

MetricType MetricTypeFromText(std::string_view text) {
  for (size_t i = 0; i < kTexts.size(); ++i) {
    if (kTexts[i] == text) return static_cast<MetricType>(i);
  }
  return MetricType::kUnknown;
}

}  // namespace quorv::model

#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The type of a metric family, as every producer of series declares it and every writer of series reads it.
namespace quorv::model {

// Numbered as the series schemas number their types, so writers map a type by value. Unknown is zero: a family
// that nothing declared.
enum class MetricType : uint8_t {
  kUnknown = 0,
  kCounter = 1,
  kGauge = 2,
  kHistogram = 3,
  kGaugeHistogram = 4,
  kSummary = 5,
  kInfo = 6,
  kStateset = 7,
};

inline constexpr size_t kMetricTypeCount = 8;

// The text form: "unknown", "counter", "gauge", "histogram", "gaugehistogram", "summary", "info", "stateset";
// "unknown" for a value outside the list.
std::string_view MetricTypeText(MetricType t);

// The type a text names, matched exactly (case included); kUnknown for any other text.
MetricType MetricTypeFromText(std::string_view text);

}  // namespace quorv::model

/*
 * Checks that each type survives the trip to text and back, and that values or texts outside the
 * table fall back to unknown.
 */
#include "model/metric_type.h"

#include <gtest/gtest.h>

namespace quorv::model {
namespace {

TEST(MetricTypeTest, TextRoundTrip) {
  for (size_t i = 0; i < kMetricTypeCount; ++i) {
    const auto t = static_cast<MetricType>(i);
    EXPECT_EQ(MetricTypeFromText(MetricTypeText(t)), t) << MetricTypeText(t);
  }
  EXPECT_EQ(MetricTypeText(MetricType::kGaugeHistogram), "gaugehistogram");
  EXPECT_EQ(MetricTypeText(MetricType::kUnknown), "unknown");
}

TEST(MetricTypeTest, OutsideTheListIsUnknown) {
  // The count, 8, is the first value past the last type; 255 is the largest a uint8_t enum holds.
  EXPECT_EQ(MetricTypeText(static_cast<MetricType>(kMetricTypeCount)), "unknown");
  EXPECT_EQ(MetricTypeText(static_cast<MetricType>(255)), "unknown");
  for (std::string_view text : {"", "Counter", "GAUGE", "counters", "untyped", "gauge "}) {
    EXPECT_EQ(MetricTypeFromText(text), MetricType::kUnknown) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace quorv::model

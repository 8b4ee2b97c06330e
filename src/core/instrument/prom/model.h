#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The gathered form of metrics, as the exposition formats carry them: families of series of one type.
namespace quorv::instrument::prom {

enum class MetricType { kCounter, kGauge, kSummary, kUntyped, kHistogram };

// "counter", "gauge", "summary", "untyped", "histogram".
std::string_view MetricTypeName(MetricType type);

struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

// A series' labels, sorted by name. Shared, since a series' labels do not change between gathers.
using Labels = std::shared_ptr<const std::vector<LabelPair>>;

Labels MakeLabels(std::vector<LabelPair> pairs);  // sorts by name

struct Quantile {
  double quantile = 0;
  double value = 0;
};

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

struct Metric {
  Labels labels;
  double value = 0;  // counter, gauge, untyped
  // summary and histogram
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Quantile> quantiles;
  std::vector<Bucket> buckets;  // cumulative; +Inf is implied by sample_count when absent
  std::optional<int64_t> timestamp_ms;

  std::span<const LabelPair> label_pairs() const {
    if (!labels) return {};
    return *labels;
  }
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
  // Set by a collector whose series are already in exposition order and distinct, so gathering need not check.
  bool sorted_unique = false;
};

}  // namespace quorv::instrument::prom

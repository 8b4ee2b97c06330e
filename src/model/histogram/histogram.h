#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Native histograms as the protobuf exposition parser hands them over and the appenders write them: exponential
// buckets addressed by spans.
namespace quorv::model::histogram {

// What is known about a counter reset between this histogram and the previous one of its series.
enum class CounterResetHint : uint8_t {
  kUnknown = 0,
  kCounterReset = 1,
  kNotCounterReset = 2,
  kGaugeType = 3,  // the histogram is a gauge histogram: resets mean nothing
};

// A run of consecutive buckets: offset is the gap (in buckets) to the end of the previous span, or the index of
// the first bucket for the first span.
struct Span {
  int32_t offset = 0;
  uint32_t length = 0;
  bool operator==(const Span&) const = default;
};

// Integer counts: bucket counts are deltas, each to the previous bucket of its side (the first to zero).
struct Histogram {
  CounterResetHint counter_reset_hint = CounterResetHint::kUnknown;
  int32_t schema = 0;
  double zero_threshold = 0;
  uint64_t zero_count = 0;
  uint64_t count = 0;
  double sum = 0;
  std::vector<Span> positive_spans;
  std::vector<Span> negative_spans;
  std::vector<int64_t> positive_buckets;
  std::vector<int64_t> negative_buckets;

  // Drops every empty bucket: spans then cover exactly the runs of non-empty buckets. A side whose spans do not
  // describe exactly as many buckets as it holds is left as it is, for validation to refuse.
  void Compact();
  // The same, drawing the new span lists from scratch (and leaving the old ones there), so that a caller that
  // compacts one histogram after another allocates nothing once the lists have grown.
  void Compact(std::vector<Span>& scratch);
  bool operator==(const Histogram&) const = default;
};

// Float counts: bucket counts are absolute.
struct FloatHistogram {
  CounterResetHint counter_reset_hint = CounterResetHint::kUnknown;
  int32_t schema = 0;
  double zero_threshold = 0;
  double zero_count = 0;
  double count = 0;
  double sum = 0;
  std::vector<Span> positive_spans;
  std::vector<Span> negative_spans;
  std::vector<double> positive_buckets;
  std::vector<double> negative_buckets;

  void Compact();
  void Compact(std::vector<Span>& scratch);
  bool operator==(const FloatHistogram&) const = default;
};

}  // namespace quorv::model::histogram

#pragma once

#include <cstdint>
#include <vector>

// Native-histogram samples shaped like the Prometheus model, for tests of the series writers.
namespace quorv::delivery::testing {

struct Span {
  int32_t offset = 0;
  uint32_t length = 0;
};

template <class Count, class Bucket>
struct HistogramSample {
  int counter_reset_hint = 0;
  int32_t schema = 0;
  double zero_threshold = 0;
  Count zero_count = 0;
  Count count = 0;
  double sum = 0;
  std::vector<Span> positive_spans;
  std::vector<Span> negative_spans;
  std::vector<Bucket> positive_buckets;
  std::vector<Bucket> negative_buckets;
};

using IntHistogram = HistogramSample<uint64_t, int64_t>;
using FloatHistogram = HistogramSample<double, double>;

}  // namespace quorv::delivery::testing

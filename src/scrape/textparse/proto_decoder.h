#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/proto/buffer.h"

// The messages of the protobuf exposition format (io.prometheus.client), as far as the parser reads them, and their
// hand-written decoder. Texts are views into the message bytes, so a decoded family lives only as long as those
// bytes stay unchanged.
namespace quorv::textparse {

// MetricFamily.type.
inline constexpr int32_t kMetricTypeCounter = 0;
inline constexpr int32_t kMetricTypeGauge = 1;
inline constexpr int32_t kMetricTypeSummary = 2;
inline constexpr int32_t kMetricTypeUntyped = 3;
inline constexpr int32_t kMetricTypeHistogram = 4;
inline constexpr int32_t kMetricTypeGaugeHistogram = 5;

struct LabelPair {
  std::string_view name;
  std::string_view value;
};

struct Gauge {
  double value = 0;
};
struct Counter {
  double value = 0;
};
struct Untyped {
  double value = 0;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
};

struct Summary {
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Quantile> quantile;
  void Clear();
};

struct Bucket {
  uint64_t cumulative_count = 0;
  double cumulative_count_float = 0;
  double upper_bound = 0;
};

struct BucketSpan {
  int32_t offset = 0;
  uint32_t length = 0;
};

struct Histogram {
  uint64_t sample_count = 0;
  double sample_count_float = 0;
  double sample_sum = 0;
  std::vector<Bucket> bucket;
  int32_t schema = 0;
  double zero_threshold = 0;
  uint64_t zero_count = 0;
  double zero_count_float = 0;
  std::vector<BucketSpan> negative_span;
  std::vector<int64_t> negative_delta;
  std::vector<double> negative_count;
  std::vector<BucketSpan> positive_span;
  std::vector<int64_t> positive_delta;
  std::vector<double> positive_count;
  void Clear();
};

// A metric and its one value message. The holders live inline (with a flag for presence) so that their lists keep
// their storage from family to family.
struct Metric {
  std::vector<LabelPair> label;
  bool has_gauge = false, has_counter = false, has_summary = false, has_untyped = false, has_histogram = false;
  Gauge gauge;
  Counter counter;
  Summary summary;
  Untyped untyped;
  Histogram histogram;
  int64_t timestamp_ms = 0;

  const Histogram* GetHistogram() const { return has_histogram ? &histogram : nullptr; }
  const Summary* GetSummary() const { return has_summary ? &summary : nullptr; }
  void Clear();
};

// One family. Metric records are kept across families (metric_count says how many are in use) so that a body of
// many families decodes into the same storage.
struct MetricFamily {
  std::string_view name;
  std::string_view help;
  int32_t type = 0;

  size_t MetricCount() const { return metric_count; }
  const Metric& GetMetric(size_t i) const { return metrics[i]; }
  // A cleared record at the end, reusing one from an earlier family when there is one.
  Metric& AddMetric();

  std::vector<Metric> metrics;
  size_t metric_count = 0;
};

// Clears every record of the family while keeping the storage of its lists.
void resetMetricFamily(MetricFamily& mf);

// The decoder: five read cursors, one per nesting level, so that a nested message never disturbs its parent's.
class decoder {
 public:
  // Decodes one MetricFamily message into mf (which it resets first). Every failure ends the decoding; the record is
  // then partly filled and not to be used.
  Error unmarshalMetricFamilyInto(MetricFamily* mf, std::span<const uint8_t> data);

  Error unmarshalMetricInto(Metric* m, std::span<const uint8_t> data);
  Error unmarshalLabelInto(LabelPair* l, std::span<const uint8_t> data);
  Error unmarshalGaugeInto(Gauge* g, std::span<const uint8_t> data);
  Error unmarshalCounterInto(Counter* c, std::span<const uint8_t> data);
  Error unmarshalSummaryInto(Summary* s, std::span<const uint8_t> data);
  Error unmarshalQuantileInto(Quantile* q, std::span<const uint8_t> data);
  Error unmarshalUntypedInto(Untyped* u, std::span<const uint8_t> data);
  Error unmarshalHistogramInto(Histogram* h, std::span<const uint8_t> data);
  Error unmarshalBucketInto(Bucket* b, std::span<const uint8_t> data);
  Error unmarshalBucketSpanInto(BucketSpan* s, std::span<const uint8_t> data);
  // Packed runs: zig-zag varints, and 8-byte doubles.
  Error unmarshalHistogramDeltaInto(std::vector<int64_t>* out, std::span<const uint8_t> data);
  Error unmarshalHistogramCountInto(std::vector<double>* out, std::span<const uint8_t> data);

 private:
  proto::Buffer metric_family_buffer_;
  proto::Buffer metric_buffer_;
  proto::Buffer label_buffer_;
  proto::Buffer metric_internal_buffer_;
  proto::Buffer sum_hist_internal_buffer_;
};

}  // namespace quorv::textparse

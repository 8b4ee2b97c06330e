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

struct Bucket {
  uint64_t cumulative_count = 0;
  double cumulative_count_float = 0;
  double upper_bound = 0;
};

struct BucketSpan {
  int32_t offset = 0;
  uint32_t length = 0;
};

// Where a record's list lies in its family's store.
struct Range {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
  bool empty() const { return begin == end; }
};

// The lists of all records of one family, stored flat: each record names its part by a range. A family therefore
// decodes into a handful of vectors whose storage is kept from family to family, however many metrics it has.
struct FamilyStore {
  // The lists of one side (negative or positive buckets) of native histograms.
  struct Side {
    std::vector<BucketSpan> spans;
    std::vector<int64_t> deltas;
    std::vector<double> counts;
  };
  std::vector<LabelPair> labels;
  std::vector<Quantile> quantiles;
  std::vector<Bucket> buckets;
  Side negative, positive;
  void Clear();
};

struct Summary {
  uint64_t sample_count = 0;
  double sample_sum = 0;
  Range quantile;
};

struct Histogram {
  uint64_t sample_count = 0;
  double sample_count_float = 0;
  double sample_sum = 0;
  Range bucket;
  int32_t schema = 0;
  double zero_threshold = 0;
  uint64_t zero_count = 0;
  double zero_count_float = 0;
  // Spans, bucket deltas (integer counts) and bucket counts (float counts) of each side.
  struct Side {
    Range span, delta, count;
  };
  Side negative, positive;
};

// A metric and its value message; a holder that is absent has its flag clear.
struct Metric {
  Range label;
  bool has_gauge = false, has_counter = false, has_summary = false, has_untyped = false, has_histogram = false;
  Gauge gauge;
  Counter counter;
  Summary summary;
  Untyped untyped;
  Histogram histogram;
  int64_t timestamp_ms = 0;

  const Histogram* GetHistogram() const { return has_histogram ? &histogram : nullptr; }
  const Summary* GetSummary() const { return has_summary ? &summary : nullptr; }
};

struct MetricFamily {
  std::string_view name;
  std::string_view help;
  int32_t type = 0;
  std::vector<Metric> metrics;
  FamilyStore store;

  size_t MetricCount() const { return metrics.size(); }
  const Metric& GetMetric(size_t i) const { return metrics[i]; }

  std::span<const LabelPair> Labels(const Metric& m) const { return Slice(store.labels, m.label); }
  std::span<const Quantile> Quantiles(const Summary& s) const { return Slice(store.quantiles, s.quantile); }
  std::span<const Bucket> Buckets(const Histogram& h) const { return Slice(store.buckets, h.bucket); }
  // One side of a native histogram: its spans, deltas and counts.
  struct SideView {
    std::span<const BucketSpan> spans;
    std::span<const int64_t> deltas;
    std::span<const double> counts;
  };
  SideView Negative(const Histogram& h) const { return View(store.negative, h.negative); }
  SideView Positive(const Histogram& h) const { return View(store.positive, h.positive); }

 private:
  template <class T>
  static std::span<const T> Slice(const std::vector<T>& v, Range r) {
    return std::span<const T>(v.data() + r.begin, r.size());
  }
  static SideView View(const FamilyStore::Side& s, const Histogram::Side& r) {
    return {Slice(s.spans, r.span), Slice(s.deltas, r.delta), Slice(s.counts, r.count)};
  }
};

// Clears the family while keeping the storage of its lists.
void resetMetricFamily(MetricFamily& mf);

// The decoder: five read cursors, one per nesting level, so that a nested message never disturbs its parent's.
// Lists go to the store of the family being decoded (to a store of the decoder's own when a routine is called on
// its own).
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
  FamilyStore own_store_;
  FamilyStore* store_ = &own_store_;
};

}  // namespace quorv::textparse

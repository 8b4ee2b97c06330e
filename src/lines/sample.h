#pragma once

#include <cstdint>
#include <span>

namespace quorv::lines {

class LabelEncoder;

// The MX types of line samples: which aggregation a sample takes (gauge, counter, timer; t-digest on the wire).
enum class MXType : uint8_t { kGauge = 0, kCounter = 1, kTimer = 2, kTDigest = 3 };

// The series type a sample carries on the wire: unknown for the StatsD family and carbon, counter or gauge for
// Wavefront metric lines, histogram for the series of a Wavefront distribution.
enum class SampleMetricType : uint8_t { kUnknown = 0, kCounter = 1, kGauge = 2, kHistogram = 3 };

// One parsed sample; its labels are in the encoder's buffer.
struct LineSample {
  int64_t receipt_time_ms = 0;  // read once per batch (once per line for Wavefront distributions)
  std::span<const double> values;
  MXType mx_type = MXType::kGauge;
  SampleMetricType metric_type = SampleMetricType::kUnknown;
  int64_t timestamp_ms = 0;  // 0 when the line carries none: only such samples are aggregated
  int64_t sample_count = 1;
};

// Where parsed samples go: aggregation or an immediate series. Called with the worker lock held; the labels and
// values are valid only for the call.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void MaybeAggregateAndAppendSeries(LabelEncoder& labels, const LineSample& sample) = 0;
};

}  // namespace quorv::lines

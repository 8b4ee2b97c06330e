#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/proto/buffer.h"
#include "canonmetricpb/metric.pb.h"
#include "prompb/quorv.pb.h"
#include "wire/prompb/histogram.h"
#include "wire/well_known.h"

// The remote-write series with our extension fields (numbers from 1001 on), as plain records with hand-written
// codecs on the protobuf Buffer. Every codec writes fields in ascending number and leaves zero values out;
// decoders merge into the record as it stands and copy what they keep, never referring back into the input.
namespace quorv::wire::prompb {

// Series field numbers, for writers that compose series bytes without the records.
inline constexpr int32_t kSeriesLabels = 1;
inline constexpr int32_t kSeriesSamples = 2;
inline constexpr int32_t kSeriesExemplars = 3;
inline constexpr int32_t kSeriesHistograms = 4;
inline constexpr int32_t kSeriesType = 1001;
inline constexpr int32_t kSeriesUnit = 1002;
inline constexpr int32_t kSeriesHelp = 1003;
inline constexpr int32_t kSeriesMXType = 1004;
inline constexpr int32_t kSeriesSource = 1005;
inline constexpr int32_t kSeriesStalenessMarkersEnabled = 1006;
inline constexpr int32_t kSeriesTdigests = 1007;
inline constexpr int32_t kSeriesDogstatsdSanitizationMode = 1008;
inline constexpr int32_t kSeriesScrapeInterval = 1009;
inline constexpr int32_t kSeriesOtelDatapointType = 1010;
inline constexpr int32_t kSeriesOtelTemporality = 1011;
inline constexpr int32_t kSeriesCostAccountingType = 1012;
inline constexpr int32_t kSeriesExponentialHistogramVersion = 1013;
inline constexpr int32_t kSeriesCanonicalMetricType = 1014;

// Names and values are bytes, never checked against a character encoding.
struct Label {
  std::string name;
  std::string value;

  size_t Size() const;
  size_t MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const Label&) const = default;
};

struct Sample {
  double value = 0;       // written with its exact bit pattern unless it equals zero (NaN does not; -0 does)
  int64_t timestamp = 0;  // milliseconds since the Unix epoch

  size_t Size() const;
  size_t MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const Sample& o) const;  // bit patterns, so NaN samples compare equal to themselves
};

struct Exemplar {
  std::vector<Label> labels;
  double value = 0;
  int64_t timestamp = 0;

  size_t Size() const;
  size_t MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const Exemplar&) const = default;
};

struct TimeSeries {
  std::vector<Label> labels;
  std::vector<Sample> samples;
  std::vector<Exemplar> exemplars;
  std::vector<Histogram> histograms;
  quorvprometheus::MetricType type{};
  std::string unit;
  std::string help;
  quorvprometheus::MXType mx_type{};
  quorvprometheus::Source source{};
  quorvprometheus::OpenTelemetryType otel_datapoint_type{};
  quorvprometheus::OpenTelemetryTemporality otel_temporality{};
  quorvprometheus::ExponentialHistogramVersion exponential_histogram_version{};
  canonmetric::MetricType canonical_metric_type{};
  bool staleness_markers_enabled = false;
  std::vector<TDigest> tdigests;
  quorvprometheus::DogStatsDSanitizationMode dogstatsd_sanitization_mode{};
  std::optional<Duration> scrape_interval;  // a present zero interval is written (8A 3F 00)
  quorvprometheus::CostAccounting cost_accounting_type{};

  size_t Size() const;
  size_t MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const TimeSeries&) const = default;
};

}  // namespace quorv::wire::prompb

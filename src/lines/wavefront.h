#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "lines/label_encoder.h"
#include "lines/labels_buffer.h"
#include "lines/sample.h"

// The Wavefront line grammar: metric lines ("name value [timestamp] tags") and distribution lines ("!M [timestamp]
// #count value ... name tags"), whose centroids become "_sum", "_count" and cumulative "_bucket" series.
namespace quorv::lines {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The bucket bounds a distribution is written with when none are configured: 0.002 s to 3600 s, 57 values.
std::vector<double> DefaultWavefrontHistogramBuckets();

// A whole number of seconds, milliseconds, microseconds or nanoseconds, whichever is the first to lie no more than
// ten years after now; the result is in milliseconds since the Unix epoch.
Result<int64_t> ParseWavefrontTimestamp(std::string_view text, std::chrono::system_clock::time_point now);

// A bucket bound as the shortest decimal text without an exponent that reads back as the same float; "+Inf" for
// the infinite bound.
std::string FormatBucketBound(double bound);

struct WavefrontMetric {
  int64_t timestamp_ms = 0;
  SampleMetricType metric_type = SampleMetricType::kGauge;
  MXType mx_type = MXType::kGauge;
  bool dropped = false;
  double value = 0;
};

// One per Wavefront worker; its scratch state is reused from line to line.
class WavefrontParser {
 public:
  // bounds: the bucket upper bounds of distributions (the defaults when empty).
  WavefrontParser(LabelEncoder& encoder, SampleSink& sink, Clock now, std::vector<double> bounds);

  // A metric line; its labels go into the encoder's buffer.
  Result<WavefrontMetric> ParseLine(std::string_view line);
  // A distribution line; hands its series over itself. True when a label was dropped.
  Result<bool> ParseDistributionLine(std::string_view line);

  // Tags "k=v k2="quoted value"": at least one is required.
  Error ParseLabelsFromTags(std::string_view tags);
  // Removes "[k=v,...]" groups from name, adding their labels; the name that remains is returned.
  Result<std::string_view> ParseMetricNameAndCollectDLabels(std::string_view name);

  struct Point {
    int64_t num_points;
    double value;
  };

 private:
  // Reads centroids "#count value" from text; returns the text after the last one.
  Result<std::string_view> ParsePoints(std::string_view text);
  Error AddLabel(std::string_view key, std::string_view value);
  void HandOver(double value, int64_t now_ms, int64_t timestamp_ms);

  LabelEncoder& encoder_;
  SampleSink& sink_;
  Clock now_;
  std::vector<double> bounds_;  // ascending, without repeats, +Inf last
  std::vector<std::pair<std::string_view, std::string_view>> collectd_labels_;
  std::vector<Point> points_;
  std::vector<int64_t> bucket_counts_;
  std::string name_;
  std::string key_;
  std::string value_;
  std::vector<std::string> bound_texts_;  // the "le" value of each bound
  LabelsBuffer base_labels_;
  double one_value_ = 0;
};

}  // namespace quorv::lines

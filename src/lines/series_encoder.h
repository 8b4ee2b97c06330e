#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/proto/buffer.h"
#include "base/proto/buffer_container.h"
#include "lines/sample.h"
#include "lines/tdigest.h"
#include "model/histogram/histogram.h"

// The remote-write series of the line processor, written byte by byte into reused buffers: sample series, t-digest
// series and histogram series, each with its own extension fields in a fixed order, and their framing into one
// write request. Every field is written every time, zero or not.
namespace quorv::lines {

// The bits of the Prometheus staleness marker.
inline constexpr uint64_t kStaleNaNBits = 0x7ff0000000000002ULL;

// The series source numbers: carbon 3, Wavefront 2, every other source 1.
int SourceNumber(std::string_view source);

// Not safe for concurrent use: the worker lock guards it.
class SeriesEncoder {
 public:
  // dogstatsd_mode: the value of the sanitisation-mode field that ends every series (DogStatsD only).
  SeriesEncoder(int source_number, std::optional<uint8_t> dogstatsd_mode);

  // A sample series: the values (all at ts), the labels of the packed series key, then the type fields. Counts
  // the values in value_samples().
  void EncodeLabelsAndSamples(std::string_view key, MXType mx_type, uint8_t metric_type, int64_t ts,
                              std::span<const double> values);
  // A t-digest series of the centroids (ascending by mean) at ts.
  void EncodeTDigest(std::string_view key, int64_t ts, std::span<const Centroid> centroids);
  // A delta exponential histogram series at ts; a stale one (h null) carries only the marker sum and ts.
  void EncodeHistogram(std::string_view key, int64_t ts, const model::histogram::Histogram* h);

  // The series last written.
  std::span<const uint8_t> Series() const { return bufs_.SeriesBuffer.Bytes(); }
  // Frames the series last written into the write request.
  void AppendSeries();
  // The write request: framed series only.
  proto::Buffer& Request() { return bufs_.MessageBuffer; }

  int64_t value_samples() const { return value_samples_; }
  void ResetValueSamples() { value_samples_ = 0; }

 private:
  void EncodeLabels(std::string_view key);
  void EncodeTrailer();

  proto::BufferContainer bufs_;
  int source_number_;
  std::optional<uint8_t> dogstatsd_mode_;
  int64_t value_samples_ = 0;
};

}  // namespace quorv::lines

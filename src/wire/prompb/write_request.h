#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/proto/buffer.h"
#include "prompb/types.pb.h"
#include "wire/prompb/series.h"

namespace quorv::wire::prompb {

// Field 1 of a write request: one record per series. Any run of whole field-1 records is itself a valid request.
inline constexpr int32_t kWriteRequestTimeseries = 1;
inline constexpr int32_t kWriteRequestMetadata = 3;

struct MetricMetadata {
  // Its own enumeration: value 4 is GAUGEHISTOGRAM here and GAUGE_HISTOGRAM in the series type.
  quorvprometheus::MetricMetadata_MetricType type{};
  std::string metric_family_name;
  std::string help;
  std::string unit;

  size_t Size() const;
  size_t MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const MetricMetadata&) const = default;
};

// The remote-write request. Number 2 is reserved and decodes as an unknown field.
struct WriteRequest {
  std::vector<TimeSeries> timeseries;
  std::vector<MetricMetadata> metadata;

  size_t Size() const;
  // Appends the encoding to out and returns the number of bytes written (Size()).
  size_t MarshalTo(proto::Buffer& out) const;
  std::string Marshal() const;
  // Decodes into this request as it stands: series and metadata are appended.
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const WriteRequest&) const = default;
};

}  // namespace quorv::wire::prompb

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/proto/buffer.h"
#include "metricsingesterpb/metrics_ingester.pb.h"
#include "wire/prompb/write_request.h"
#include "wire/well_known.h"

// The metrics-ingester messages that every metric client sends, with hand-written codecs on the protobuf Buffer.
namespace quorv::wire::metricsingesterpb {

using MetricsEncoding = ::metricsingester::MetricsEncoding;

inline constexpr int32_t kIngestRequestMetricsPayload = 10;

// Labels and a default time that apply to all of a payload's data.
struct MetricsPayload_Metadata {
  std::map<std::string, std::string> common_labels;  // entries written in key order
  std::optional<Timestamp> unset_timestamp_default;
  uint64_t default_unix_timestamp_millis = 0;  // fixed64

  size_t Size() const;
  size_t MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const MetricsPayload_Metadata&) const = default;
};

struct MetricsPayload {
  std::optional<MetricsPayload_Metadata> metadata;  // a present, empty one is written (0A 00)
  MetricsEncoding encoding{};
  std::string data;
  std::optional<prompb::WriteRequest> write_request;  // never set by the collector

  size_t Size() const;
  size_t MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const MetricsPayload&) const = default;
};

struct IngestRequest {
  std::vector<MetricsPayload> metrics_payload;  // every element is written, an empty one as 52 00

  size_t Size() const;
  size_t MarshalTo(proto::Buffer& out) const;
  std::string Marshal() const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const IngestRequest&) const = default;
};

// Appends one payload of an ingest request (field 10) straight from its parts, so that data held elsewhere (a
// pooled, compressed body) is copied once, into the request. Writes what MetricsPayload{metadata, encoding, data}
// would.
void AppendIngestPayload(proto::Buffer& out, const MetricsPayload_Metadata* metadata, MetricsEncoding encoding,
                         std::span<const uint8_t> data);

}  // namespace quorv::wire::metricsingesterpb

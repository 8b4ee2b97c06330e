#pragma once

#include <string_view>

#include "base/errors/error.h"

// The error values of the schema codecs. Every schema file has its own pair, with texts equal across files; a
// decoder reports the pair of the file that declares the message it is decoding.
namespace quorv::wire {

struct FileErrors {
  Error invalid_length;  // "proto: negative length found during unmarshaling"
  Error int_overflow;    // "proto: integer overflow"
};

// The pair of the schema file with this path (as the schema's imports name it, "prompb/types.proto"). Made on
// first use and kept for the life of the process, so a value compares equal to itself from any call.
const FileErrors& ErrorsOfFile(std::string_view file);

// The input ended inside a key, a value or a length-delimited payload: "unexpected EOF".
const Error& ErrUnexpectedEOF();

namespace prompb {
const Error& ErrInvalidLengthTypes();
const Error& ErrIntOverflowTypes();
const Error& ErrInvalidLengthRemote();
const Error& ErrIntOverflowRemote();
const Error& ErrInvalidLengthQuorv();
const Error& ErrIntOverflowQuorv();
}  // namespace prompb

namespace metricsingesterpb {
const Error& ErrInvalidLengthMetricsIngester();
const Error& ErrIntOverflowMetricsIngester();
}  // namespace metricsingesterpb

namespace gatewaypb {
const Error& ErrInvalidLengthGateway();
const Error& ErrIntOverflowGateway();
}  // namespace gatewaypb

namespace legacyprompb {
const Error& ErrInvalidLengthTypes();
const Error& ErrIntOverflowTypes();
const Error& ErrInvalidLengthRemote();
const Error& ErrIntOverflowRemote();
}  // namespace legacyprompb

namespace onpremgatewaypb {
const Error& ErrInvalidLengthOnpremgateway();
const Error& ErrIntOverflowOnpremgateway();
}  // namespace onpremgatewaypb

// Schema file paths, as the generated descriptors know them.
inline constexpr std::string_view kPromTypesFile = "prompb/types.proto";
inline constexpr std::string_view kPromRemoteFile = "prompb/remote.proto";
inline constexpr std::string_view kPromQuorvFile = "prompb/quorv.proto";
inline constexpr std::string_view kMetricsIngesterFile = "metricsingesterpb/metrics_ingester.proto";
inline constexpr std::string_view kGatewayFile = "gatewaypb/gateway.proto";
inline constexpr std::string_view kDurationFile = "google/protobuf/duration.proto";
inline constexpr std::string_view kTimestampFile = "google/protobuf/timestamp.proto";

}  // namespace quorv::wire

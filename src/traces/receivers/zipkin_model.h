#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "wire/otlp/trace.h"

// Zipkin v2 spans as the JSON and protobuf bodies of POST /api/v2/spans carry them.
namespace quorv::traces::receivers::zipkin {

enum class Kind : uint8_t { kUnspecified, kClient, kServer, kProducer, kConsumer };

struct Endpoint {
  std::string service_name;
  std::string ipv4;  // dotted text
  std::string ipv6;  // text
  int32_t port = 0;
};

struct Annotation {
  uint64_t timestamp = 0;  // microseconds since the Unix epoch
  std::string value;
};

struct Span {
  wire::otlp::TraceID trace_id{};  // a 64-bit id sits in the low 8 bytes
  wire::otlp::SpanID id{};
  std::optional<wire::otlp::SpanID> parent_id;
  Kind kind = Kind::kUnspecified;
  std::string name;
  uint64_t timestamp = 0;  // microseconds; 0 when absent
  uint64_t duration = 0;   // microseconds
  bool debug = false;
  bool shared = false;
  std::optional<Endpoint> local_endpoint;
  std::optional<Endpoint> remote_endpoint;
  std::vector<Annotation> annotations;
  std::vector<std::pair<std::string, std::string>> tags;  // in the body's order
};

// A JSON array of spans. Identifiers are hex: a trace id of up to 32 digits (more than 16 split into a high and
// a low part, fewer than 16 read as a number), span ids of up to 16; a span without a non-zero trace id and id is
// refused.
Result<std::vector<Span>> DecodeJSON(std::string_view body);

// A ListOfSpans message: trace ids of 8 or 16 bytes, span ids of 8.
Result<std::vector<Span>> DecodeProto(std::span<const uint8_t> body);

// Writes a ListOfSpans, for tests and fixtures.
std::string EncodeProto(const std::vector<Span>& spans);

// The OTLP form: spans grouped into one resource entry per local service and one scope entry per instrumentation
// library, tags turned into attributes, status, kind, links and events read from the tags OpenTelemetry writes.
// parse_string_tags turns integer, decimal and true/false tag values into typed attributes.
wire::otlp::ExportTraceServiceRequest ToTraces(std::vector<Span> spans, bool parse_string_tags);

}  // namespace quorv::traces::receivers::zipkin

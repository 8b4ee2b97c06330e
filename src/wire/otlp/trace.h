#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/proto/buffer.h"

// The OTLP trace data model (opentelemetry.proto.trace.v1 and the collector's ExportTraceServiceRequest) as plain
// records with hand-written protobuf codecs. Every receiver (OTLP, Jaeger, Zipkin) produces one
// ExportTraceServiceRequest per request it takes in, and the span converter walks it once, in place.
//
// Decoding copies strings and bytes out of the input, so a request outlives the buffer it came from. Fields the
// schema does not declare are skipped; a non-repeated message that occurs twice is merged. Identifiers are fixed
// arrays: an empty identifier on the wire is all zeros, any length other than 0 or the exact one fails.
namespace quorv::wire::otlp {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

// True when every byte is zero: the identifier is absent or invalid.
template <size_t N>
constexpr bool IsZero(const std::array<uint8_t, N>& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

struct KeyValue;

// An attribute value: exactly one kind, or none (an empty value, which is legal). string_value holds the text
// of a string and the bytes of a bytes value.
struct AnyValue {
  enum class Kind : uint8_t { kEmpty, kString, kBool, kInt, kDouble, kArray, kKvlist, kBytes };

  Kind kind = Kind::kEmpty;
  bool bool_value = false;
  int64_t int_value = 0;
  double double_value = 0;
  std::string string_value;            // kString, kBytes
  std::vector<AnyValue> array_value;   // kArray
  std::vector<KeyValue> kvlist_value;  // kKvlist

  static AnyValue String(std::string s);
  static AnyValue Bool(bool b);
  static AnyValue Int(int64_t i);
  static AnyValue Double(double d);
  static AnyValue Bytes(std::string b);
  static AnyValue Array(std::vector<AnyValue> values);
  static AnyValue Kvlist(std::vector<KeyValue> values);

  size_t Size() const;
  void MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const AnyValue&) const;
};

// Keys may repeat in an attribute list; its order is kept.
struct KeyValue {
  std::string key;
  AnyValue value;

  size_t Size() const;
  void MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const KeyValue&) const = default;
};

using Attributes = std::vector<KeyValue>;

struct InstrumentationScope {
  std::string name;
  std::string version;
  Attributes attributes;
  uint32_t dropped_attributes_count = 0;

  size_t Size() const;
  void MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const InstrumentationScope&) const = default;
};

struct Resource {
  Attributes attributes;
  uint32_t dropped_attributes_count = 0;

  size_t Size() const;
  void MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const Resource&) const = default;
};

enum class SpanKind : int32_t {
  kUnspecified = 0,
  kInternal = 1,
  kServer = 2,
  kClient = 3,
  kProducer = 4,
  kConsumer = 5,
};

enum class StatusCode : int32_t {
  kUnset = 0,
  kOk = 1,
  kError = 2,
};

struct Status {
  std::string message;
  StatusCode code = StatusCode::kUnset;  // any number the sender wrote

  size_t Size() const;
  void MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const Status&) const = default;
};

struct Event {
  uint64_t time_unix_nano = 0;
  std::string name;
  Attributes attributes;
  uint32_t dropped_attributes_count = 0;

  size_t Size() const;
  void MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const Event&) const = default;
};

struct Link {
  TraceID trace_id{};
  SpanID span_id{};
  std::string trace_state;
  Attributes attributes;
  uint32_t dropped_attributes_count = 0;
  uint32_t flags = 0;

  size_t Size() const;
  void MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const Link&) const = default;
};

struct Span {
  TraceID trace_id{};
  SpanID span_id{};
  std::string trace_state;
  SpanID parent_span_id{};  // all zeros for a root span
  uint32_t flags = 0;
  std::string name;
  SpanKind kind = SpanKind::kUnspecified;  // any number the sender wrote
  uint64_t start_time_unix_nano = 0;
  uint64_t end_time_unix_nano = 0;
  Attributes attributes;
  uint32_t dropped_attributes_count = 0;
  std::vector<Event> events;
  uint32_t dropped_events_count = 0;
  std::vector<Link> links;
  uint32_t dropped_links_count = 0;
  Status status;

  size_t Size() const;
  void MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const Span&) const = default;
};

struct ScopeSpans {
  InstrumentationScope scope;
  std::vector<Span> spans;
  std::string schema_url;

  size_t Size() const;
  void MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const ScopeSpans&) const = default;
};

struct ResourceSpans {
  Resource resource;
  std::vector<ScopeSpans> scope_spans;
  std::string schema_url;

  // The spans of every scope.
  size_t SpanCount() const;

  size_t Size() const;
  void MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const ResourceSpans&) const = default;
};

// Also the stored TracesData, which has the same one field.
struct ExportTraceServiceRequest {
  std::vector<ResourceSpans> resource_spans;

  size_t SpanCount() const;

  size_t Size() const;
  void MarshalTo(proto::Buffer& out) const;
  std::string Marshal() const;
  // Merges into the request as it stands: resource entries are appended.
  Error Unmarshal(std::span<const uint8_t> data);
  Error Unmarshal(std::string_view data);
  void Reset() { resource_spans.clear(); }
  bool operator==(const ExportTraceServiceRequest&) const = default;
};

using TracesData = ExportTraceServiceRequest;

// The answer of the Export call. An empty one (no partial success) is zero bytes.
struct ExportTraceServiceResponse {
  bool has_partial_success = false;
  int64_t rejected_spans = 0;
  std::string error_message;

  size_t Size() const;
  void MarshalTo(proto::Buffer& out) const;
  std::string Marshal() const;
  Error Unmarshal(std::span<const uint8_t> data);
};

// google.rpc.Status without details: the error body of OTLP over HTTP.
struct RPCStatus {
  int32_t code = 0;
  std::string message;

  std::string Marshal() const;
  Error Unmarshal(std::span<const uint8_t> data);
};

// Attribute values nest (arrays of arrays, lists of lists); deeper input than this fails to decode instead of
// exhausting the stack.
inline constexpr int kMaxValueDepth = 64;

// The schema file path the decoder's length and overflow errors belong to.
inline constexpr std::string_view kTraceFile = "opentelemetry/proto/trace/v1/trace.proto";

}  // namespace quorv::wire::otlp

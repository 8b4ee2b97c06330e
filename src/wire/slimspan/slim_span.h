#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors/error.h"
#include "base/proto/buffer.h"
#include "slimspanpb/slim_span.pb.h"

// The slim-span messages exchanged with the backend's span handler (package "slimspan"), as plain records with
// hand-written codecs on the protobuf Buffer. Every message offers:
// - Size: the exact length of its encoding;
// - MarshalTo: appends exactly Size bytes to a Buffer and returns the count; Marshal: the encoding as a new
//   string;
// - Unmarshal: decodes into the record as it stands (scalars replaced, lists appended, sub-messages merged); fields
//   the schema does not define are skipped and dropped, and strings are copied out of the input;
// - Reset: back to the empty record; String: the compact one-line text form, for log entries.
// Encoding follows proto3: fields in ascending number, zero scalars left out, present sub-messages written even when
// empty, the set member of a oneof written even when its value is zero. Records carry no locks: once handed on they
// are only read, so several tasks may size, encode and print the same record at once.
namespace quorv::wire::slimspan {

inline constexpr std::string_view kSchemaFile = "slimspanpb/slim_span.proto";

// Enumerations are open: a field holds any 32-bit number, named or not (wire/enum_string.h prints them).
using BatchType = ::slimspan::BatchType;
using TagValueType = ::slimspan::TagValueType;
using SpanKind = ::slimspan::SpanKind;
using HttpMethod = ::slimspan::HttpMethod;
using Status = ::slimspan::Status;

inline constexpr BatchType Unknown = ::slimspan::Unknown;
inline constexpr BatchType OTEL_EXPORTTRACESERVICEREQUEST = ::slimspan::OTEL_EXPORTTRACESERVICEREQUEST;
inline constexpr TagValueType STRING = ::slimspan::STRING;
inline constexpr TagValueType BOOLEAN = ::slimspan::BOOLEAN;
inline constexpr TagValueType NUMBER = ::slimspan::NUMBER;
inline constexpr SpanKind SPAN_KIND_UNKNOWN = ::slimspan::SPAN_KIND_UNKNOWN;
inline constexpr SpanKind SPAN_KIND_SERVER = ::slimspan::SPAN_KIND_SERVER;
inline constexpr SpanKind SPAN_KIND_CLIENT = ::slimspan::SPAN_KIND_CLIENT;
inline constexpr SpanKind SPAN_KIND_PRODUCER = ::slimspan::SPAN_KIND_PRODUCER;
inline constexpr SpanKind SPAN_KIND_CONSUMER = ::slimspan::SPAN_KIND_CONSUMER;
inline constexpr SpanKind SPAN_KIND_INTERNAL = ::slimspan::SPAN_KIND_INTERNAL;
inline constexpr Status STATUS_UNSET = ::slimspan::STATUS_UNSET;
inline constexpr Status STATUS_OK = ::slimspan::STATUS_OK;
inline constexpr Status STATUS_ERROR = ::slimspan::STATUS_ERROR;

// The operations every message declares; the definitions are in slim_span.cc.
#define QUORV_SLIMSPAN_MESSAGE(M)                 \
  size_t Size() const;                            \
  size_t MarshalTo(proto::Buffer& out) const;     \
  std::string Marshal() const;                    \
  Error Unmarshal(std::span<const uint8_t> data); \
  Error Unmarshal(std::string_view data);         \
  void Reset() { *this = M{}; }                   \
  std::string String() const;                     \
  /* The short name that decode errors quote. */  \
  static constexpr std::string_view kMessageName = #M;

// One attribute: a key and at most one value (the oneof "value"). The collector sets exactly one value in every
// tag it writes.
struct Tag {
  enum class ValueCase { kNotSet = 0, kStringValue = 2, kBoolValue = 3, kNumericValue = 4 };

  std::string key;
  // Alternatives in the order of ValueCase: none, string_value, bool_value, numeric_value.
  std::variant<std::monostate, std::string, bool, double> value;

  ValueCase value_case() const { return static_cast<ValueCase>(value.index() == 0 ? 0 : value.index() + 1); }
  // The member's value when it is the one set, else its zero value.
  const std::string& string_value() const;
  bool bool_value() const;
  double numeric_value() const;

  QUORV_SLIMSPAN_MESSAGE(Tag)
  bool operator==(const Tag&) const = default;
};

Tag StringTag(std::string key, std::string value);
Tag BoolTag(std::string key, bool value);
Tag NumericTag(std::string key, double value);

// A tag left out, with its count. Never written by the collector.
struct DroppedTag {
  std::string key;
  int32_t count = 0;

  QUORV_SLIMSPAN_MESSAGE(DroppedTag)
  bool operator==(const DroppedTag&) const = default;
};

struct SlimSpan {
  struct Event {
    uint64_t timestamp_nanos = 0;  // fixed64, nanoseconds since the Unix epoch
    std::string name;
    std::vector<Tag> tags;
    uint32_t dropped_tags_count = 0;

    QUORV_SLIMSPAN_MESSAGE(Event)
    bool operator==(const Event&) const = default;
  };

  struct SpanLink {
    std::string linked_trace_id;  // bytes, 16
    std::string linked_span_id;   // bytes, 8
    std::string trace_state;
    std::vector<Tag> tags;
    uint32_t dropped_tags_count = 0;

    QUORV_SLIMSPAN_MESSAGE(SpanLink)
    bool operator==(const SpanLink&) const = default;
  };

  std::string trace_id;        // bytes, 16
  std::string span_id;         // bytes, 8
  std::string parent_span_id;  // bytes, 8; empty for a root span
  std::string svc;
  std::string op;
  int64_t start_time_nanos = 0;
  int64_t duration_nanos = 0;
  int32_t sampling_priority = 0;  // -1 when the span carries no integer sampling priority
  Status status{};
  SpanKind span_kind{};
  std::vector<Tag> tags;
  std::vector<Tag> process_tags;  // never written by the collector
  std::vector<Event> events;      // field 14: 13 is reserved
  std::string status_message;
  std::vector<SpanLink> links;
  uint32_t official_size = 0;  // never written by the collector

  QUORV_SLIMSPAN_MESSAGE(SlimSpan)
  bool operator==(const SlimSpan&) const = default;
};

// The spans of one resource: built once by the converter, then only read.
struct Batch {
  std::vector<Tag> tags;
  std::vector<SlimSpan> spans;
  std::vector<DroppedTag> dropped_tags;  // never written by the collector

  QUORV_SLIMSPAN_MESSAGE(Batch)
  bool operator==(const Batch&) const = default;
};

// The request of IngestSpanBatch. The batch is shared, not copied: a batch queued for sending is read by the
// sender's worker while its producer may still size it, and neither changes it. Decoding makes a batch of its own
// (a copy of the one held, when a second batch field merges into it).
struct IngestSpanBatchRequest {
  std::shared_ptr<const Batch> batch;  // present in every request that the collector sends

  QUORV_SLIMSPAN_MESSAGE(IngestSpanBatchRequest)
  // By content: two requests are equal when both lack a batch or both batches are equal.
  bool operator==(const IngestSpanBatchRequest& o) const;
};

struct IngestSpanBatchResponse {
  QUORV_SLIMSPAN_MESSAGE(IngestSpanBatchResponse)
  bool operator==(const IngestSpanBatchResponse&) const = default;
};

// One attribute rule: take source_attribute_name, write it as dest_attribute_name, converting only values of
// value_type.
struct TagRule {
  std::string source_attribute_name;
  std::string dest_attribute_name;
  TagValueType value_type{};

  QUORV_SLIMSPAN_MESSAGE(TagRule)
  bool operator==(const TagRule&) const = default;
};

struct SpanDecoratorConfig {
  bool enabled = false;
  std::vector<TagRule> tag_rules;

  QUORV_SLIMSPAN_MESSAGE(SpanDecoratorConfig)
  bool operator==(const SpanDecoratorConfig&) const = default;
};

// Sender settings chosen by the backend; a field at 0 leaves the sender's default.
struct SpanBatchSenderConfig {
  float client_deadline_seconds = 0;  // wire type 5
  int32_t max_queue_length = 0;
  int32_t worker_pool_size = 0;
  bool use_gzip_compression = false;
  int32_t send_message_max_size_bytes = 0;
  uint32_t send_max_retries = 0;

  QUORV_SLIMSPAN_MESSAGE(SpanBatchSenderConfig)
  // Field by field, the deadline as a floating-point number (so a NaN deadline never compares equal).
  bool operator==(const SpanBatchSenderConfig&) const = default;
};

struct BinaryReceiverConfig {
  bool enabled = false;

  QUORV_SLIMSPAN_MESSAGE(BinaryReceiverConfig)
  bool operator==(const BinaryReceiverConfig&) const = default;
};

// The backend's collector configuration, as SyncCollector returns it.
struct CollectorConfig {
  std::vector<TagRule> tag_rules;  // not read by the collector
  bool allow_all_tags = false;     // not read by the collector
  std::optional<SpanDecoratorConfig> kubernetes;
  std::optional<SpanBatchSenderConfig> span_batch_sender_config;
  std::optional<BinaryReceiverConfig> bin_receiver;

  QUORV_SLIMSPAN_MESSAGE(CollectorConfig)
  bool operator==(const CollectorConfig&) const = default;
};

struct TagEncountered {
  std::string name;
  TagValueType value_type{};
  int64_t dropped_count = 0;
  int64_t dropped_bytes = 0;
  int64_t converted_count = 0;
  int64_t converted_bytes = 0;

  QUORV_SLIMSPAN_MESSAGE(TagEncountered)
  bool operator==(const TagEncountered&) const = default;
};

// Carried by SyncCollectorRequest; never filled by the collector.
struct CollectorReport {
  int64_t from_seconds_since_epoch = 0;
  int64_t to_seconds_since_epoch = 0;
  std::vector<TagEncountered> tags_encountered;

  QUORV_SLIMSPAN_MESSAGE(CollectorReport)
  bool operator==(const CollectorReport&) const = default;
};

// The collector sends it without a report, so it encodes to zero bytes.
struct SyncCollectorRequest {
  std::optional<CollectorReport> collector_report;

  QUORV_SLIMSPAN_MESSAGE(SyncCollectorRequest)
  bool operator==(const SyncCollectorRequest&) const = default;
};

struct SyncCollectorResponse {
  std::optional<CollectorConfig> collector_config;

  QUORV_SLIMSPAN_MESSAGE(SyncCollectorResponse)
  bool operator==(const SyncCollectorResponse&) const = default;
};

// Never sent by the collector; the log-only span handler accepts it.
struct IngestSpanBinaryBatchRequest {
  BatchType type{};
  std::string batch;  // bytes: an encoded batch of the given type
  std::vector<Tag> collector_tags;

  QUORV_SLIMSPAN_MESSAGE(IngestSpanBinaryBatchRequest)
  bool operator==(const IngestSpanBinaryBatchRequest&) const = default;
};

struct IngestSpanBinaryBatchResponse {
  QUORV_SLIMSPAN_MESSAGE(IngestSpanBinaryBatchResponse)
  bool operator==(const IngestSpanBinaryBatchResponse&) const = default;
};

// The messages below belong to the contract; nothing in the collector builds or reads them.

struct RootSpanType {
  std::string svc;
  std::string op;

  QUORV_SLIMSPAN_MESSAGE(RootSpanType)
  bool operator==(const RootSpanType&) const = default;
};

struct TraceIngestConfig {
  std::vector<RootSpanType> disallowed_traces;  // field 5, its only one

  QUORV_SLIMSPAN_MESSAGE(TraceIngestConfig)
  bool operator==(const TraceIngestConfig&) const = default;
};

// A stand-alone value: the oneof "value" of string_value (1), boolean_value (2) and number_value (3).
struct TagValue {
  enum class ValueCase { kNotSet = 0, kStringValue = 1, kBooleanValue = 2, kNumberValue = 3 };

  std::variant<std::monostate, std::string, bool, double> value;

  ValueCase value_case() const { return static_cast<ValueCase>(value.index()); }
  const std::string& string_value() const;
  bool boolean_value() const;
  double number_value() const;

  QUORV_SLIMSPAN_MESSAGE(TagValue)
  bool operator==(const TagValue&) const = default;
};

struct SlimTrace {
  std::vector<SlimSpan> spans;

  QUORV_SLIMSPAN_MESSAGE(SlimTrace)
  bool operator==(const SlimTrace&) const = default;
};

struct SlimTraceGroup {
  std::vector<SlimTrace> traces;

  QUORV_SLIMSPAN_MESSAGE(SlimTraceGroup)
  bool operator==(const SlimTraceGroup&) const = default;
};

struct StorePosition {
  int64_t offset = 0;
  int64_t length = 0;
  int32_t record_index = 0;

  QUORV_SLIMSPAN_MESSAGE(StorePosition)
  bool operator==(const StorePosition&) const = default;
};

struct IndexRecord {
  int64_t nanos_since_epoch = 0;  // field 2: the message has no field 1
  std::vector<StorePosition> store_positions;
  uint64_t trace_id_high = 0;
  uint64_t trace_id_low = 0;

  QUORV_SLIMSPAN_MESSAGE(IndexRecord)
  bool operator==(const IndexRecord&) const = default;
};

struct IndexFragment {
  std::vector<std::string> store_types;  // every element is written, an empty one too
  std::vector<IndexRecord> records;

  QUORV_SLIMSPAN_MESSAGE(IndexFragment)
  bool operator==(const IndexFragment&) const = default;
};

#undef QUORV_SLIMSPAN_MESSAGE

// The number of spans of a request's batch; 0 without a batch.
inline size_t SpanCount(const IngestSpanBatchRequest& r) { return r.batch ? r.batch->spans.size() : 0; }

}  // namespace quorv::wire::slimspan

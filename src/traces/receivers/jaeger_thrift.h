#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/errors/error.h"

// The Jaeger agent's emitBatch message in the thrift compact protocol: one UDP datagram, one message, no reply.
namespace quorv::traces::receivers::jaeger {

enum class TagType : int32_t { kString = 0, kDouble = 1, kBool = 2, kLong = 3, kBinary = 4 };
enum class SpanRefType : int32_t { kChildOf = 0, kFollowsFrom = 1 };

struct Tag {
  std::string key;
  TagType v_type = TagType::kString;  // any number the sender wrote
  std::optional<std::string> v_str;
  std::optional<double> v_double;
  std::optional<bool> v_bool;
  std::optional<int64_t> v_long;
  std::optional<std::string> v_binary;
};

struct Log {
  int64_t timestamp = 0;  // microseconds since the Unix epoch
  std::vector<Tag> fields;
};

struct SpanRef {
  SpanRefType ref_type = SpanRefType::kChildOf;
  int64_t trace_id_low = 0;
  int64_t trace_id_high = 0;
  int64_t span_id = 0;
};

struct Span {
  int64_t trace_id_low = 0;
  int64_t trace_id_high = 0;
  int64_t span_id = 0;
  int64_t parent_span_id = 0;
  std::string operation_name;
  std::vector<SpanRef> references;
  int32_t flags = 0;
  int64_t start_time = 0;  // microseconds
  int64_t duration = 0;    // microseconds
  std::vector<Tag> tags;
  std::vector<Log> logs;
};

struct Process {
  std::string service_name;
  std::vector<Tag> tags;
};

struct Batch {
  std::optional<Process> process;
  std::vector<Span> spans;
  std::optional<int64_t> seq_no;
};

// Nested structs, lists and maps deeper than this fail to decode instead of exhausting the stack.
inline constexpr int kMaxNesting = 64;

// Decodes one datagram: the message header (protocol id 0x82, version 1, type CALL or ONEWAY, method
// "emitBatch") and its argument struct. Fields the schema does not declare are skipped.
Result<Batch> DecodeEmitBatch(std::span<const uint8_t> packet);

// Writes an emitBatch message as a ONEWAY call with sequence id seq: what the agent's clients send.
std::string EncodeEmitBatch(const Batch& batch, int32_t seq = 0);

}  // namespace quorv::traces::receivers::jaeger

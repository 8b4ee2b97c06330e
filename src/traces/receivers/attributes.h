#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wire/otlp/trace.h"

// Attribute maps as the translators from Jaeger and Zipkin build them: one entry per key, a later value
// replacing an earlier one in its place.
namespace quorv::traces::receivers {

void PutAttr(wire::otlp::Attributes& attrs, std::string_view key, wire::otlp::AnyValue value);
const wire::otlp::AnyValue* FindAttr(const wire::otlp::Attributes& attrs, std::string_view key);
// Removes the key and returns its value.
std::optional<wire::otlp::AnyValue> TakeAttr(wire::otlp::Attributes& attrs, std::string_view key);

// 8 or 16 bytes of a big-endian number.
wire::otlp::SpanID SpanIDFromUint64(uint64_t v);
wire::otlp::TraceID TraceIDFromUint64s(uint64_t high, uint64_t low);

// Lower-case hex of the identifier, as OTLP/JSON and the link tags write it.
std::string HexID(std::span<const uint8_t> id);

}  // namespace quorv::traces::receivers

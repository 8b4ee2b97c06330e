#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "wire/otlp/trace.h"

// OTLP/JSON: the proto3 JSON mapping of the trace messages with OTLP's changes. Identifiers are hex, every other
// bytes field base64; 64-bit integers come as strings or numbers; enums as numbers or their names; keys in
// lowerCamelCase or in the snake_case of the schema; unknown keys and nulls are ignored.
namespace quorv::wire::otlp {

// The value of a hex digit of either case, or -1.
int HexDigit(char c);
// Exactly 2 * out.size() hex digits of either case, into out; false for any other text (out is then unspecified).
bool DecodeHex(std::string_view s, std::span<uint8_t> out);

// Decodes a request body, appending its resource entries to out.
Error UnmarshalJSON(std::string_view body, ExportTraceServiceRequest& out);

// The answer bodies: "{}" for a full success.
std::string MarshalJSON(const ExportTraceServiceResponse& resp);
std::string MarshalJSON(const RPCStatus& status);

}  // namespace quorv::wire::otlp

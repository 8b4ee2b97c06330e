/*
 * Turns a JSON trace export body into request structs and writes the JSON answers. UnmarshalJSON
 * parses the body into a simdjson tree and walks it top down, from resource entries through scopes
 * and spans to attributes, events and links. The Decode functions give Object or Array a lambda
 * that picks a member by its key and hands the value to a reader such as Integer, HexId or Base64.
 * The first error stops the walk and comes back through the levels, leaving in the output what was
 * decoded before it. Attribute values recurse between DecodeAnyValue and DecodeKeyValue under one
 * depth limit.
 */
#include "wire/otlp/json.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/encoding/base64.h"

namespace quorv::wire::otlp {
namespace {

using Element = simdjson::dom::element;
using Type = simdjson::dom::element_type;

// Object drops such members before its lambda sees them, so a null leaves the field as it was
// instead of failing the reader's type check.
bool IsNull(Element e) { return e.type() == Type::NULL_VALUE; }

// The JSON name or the schema's own name of a field.
bool Named(std::string_view key, std::string_view camel, std::string_view snake) {
  // The match is exact and case-sensitive: "traceID" is neither form of traceId and is ignored
  // like an unknown key.
  return key == camel || key == snake;
}

// Member readers pass the key as the body spelled it, so a snake_case body gets snake_case names
// in its errors.
Error TypeError(std::string_view field, std::string_view want) {
  return errors::Errorf("invalid value for field {}: want {}", field, want);
}

// Visits the members in document order. A key that appears twice reaches on_member twice, so a
// span's name keeps the last text while its events get the elements of both lists. The field
// argument names the object itself and serves the type error.
template <class F>
Error Object(Element e, std::string_view field, F&& on_member) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return TypeError(field, "an object");
  for (auto kv : o) {
    if (IsNull(kv.value)) continue;
    if (Error err = on_member(kv.key, kv.value)) return err;
  }
  return {};
}

// Null elements are not filtered here, unlike null members in Object: a null among the spans
// reaches DecodeSpan and fails as not an object. An empty array succeeds without a call.
template <class F>
Error Array(Element e, std::string_view field, F&& on_element) {
  simdjson::dom::array a;
  if (e.get_array().get(a)) return TypeError(field, "an array");
  for (Element x : a) {
    if (Error err = on_element(x)) return err;
  }
  return {};
}

Error String(Element e, std::string_view field, std::string& out) {
  std::string_view s;
  if (e.get_string().get(s)) return TypeError(field, "a string");
  // This has to copy, because s points into memory of the parser, which UnmarshalJSON destroys on
  // return.
  out.assign(s);
  return {};
}

Error Bool(Element e, std::string_view field, bool& out) {
  if (e.get_bool().get(out)) return TypeError(field, "a boolean");
  return {};
}

// Accepts the text when from_chars consumes the whole of it. "12x" stops at the x without an error
// code, so the end pointer must be compared too; by then out already holds 12. For an unsigned T a
// minus sign is not part of the pattern, so "-1" fails.
template <class T>
bool ParseDecimal(std::string_view s, T& out) {
  if (!s.empty() && s.front() == '+') return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// An integer given as a number or as a decimal string; a number with a fraction or out of range fails.
template <class T>
Error Integer(Element e, std::string_view field, T& out) {
  // Strings carry 64-bit values exactly through JSON writers that hold numbers as doubles, which
  // lose whole numbers above 2^53. For bare numbers the branches below follow the type the parser
  // chose: INT64 where it fits, UINT64 for larger whole numbers, DOUBLE for a fraction or an
  // exponent.
  if (e.type() == Type::STRING) {
    std::string_view s;
    if (e.get_string().get(s)) return TypeError(field, "a valid value");
    if (!ParseDecimal(s, out)) return TypeError(field, "an integer");
    return {};
  }
  if (e.type() == Type::INT64) {
    int64_t v = 0;
    if (e.get_int64().get(v)) return TypeError(field, "a valid value");
    // The lower bound is compared signed and the upper one unsigned, since the maximum of uint64_t
    // does not fit int64_t. With a uint32_t field, -1 is below the minimum of 0 and 4294967296 is
    // one above the maximum, so both fail.
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return TypeError(field, "an integer in range");
    }
    out = static_cast<T>(v);
    return {};
  }
  if (e.type() == Type::UINT64) {
    uint64_t v = 0;
    if (e.get_uint64().get(v)) return TypeError(field, "a valid value");
    // A number that arrives as UINT64 is above the int64_t maximum, so of the integer fields here
    // a uint64_t one can take it.
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(field, "an integer in range");
    out = static_cast<T>(v);
    return {};
  }
  if (e.type() == Type::DOUBLE) {
    // 1e3 and 1000.0 are integers in proto3 JSON.
    double d = 0;
    if (e.get_double().get(d)) return TypeError(field, "a valid value");
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined. For a 64-bit T the maximum has no exact double and rounds up, to 2^64 for
    // uint64_t, which the cast could not represent; hence the comparison with >=. A value of 1.5
    // fails because trunc gives 1.
    if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d >= static_cast<double>(std::numeric_limits<T>::max())) {
      return TypeError(field, "an integer");
    }
    out = static_cast<T>(d);
    return {};
  }
  return TypeError(field, "an integer");
}

Error Double(Element e, std::string_view field, double& out) {
  if (e.type() == Type::STRING) {
    std::string_view s;
    if (e.get_string().get(s)) return TypeError(field, "a valid value");
    // JSON numbers cannot express these three values, so proto3 JSON writes them as strings. Other
    // strings go on to the decimal parser.
    if (s == "NaN") {
      out = std::numeric_limits<double>::quiet_NaN();
    } else if (s == "Infinity") {
      out = std::numeric_limits<double>::infinity();
    } else if (s == "-Infinity") {
      out = -std::numeric_limits<double>::infinity();
    } else if (!ParseDecimal(s, out)) {
      return TypeError(field, "a number");
    }
    return {};
  }
  // get_double converts whole numbers as well, so 7 is read as 7.0.
  if (e.get_double().get(out)) return TypeError(field, "a number");
  return {};
}

// An enumeration as its number or as one of its names (the index of the name is its number).
template <class E, size_t N>
Error Enum(Element e, std::string_view field, const std::array<std::string_view, N>& names, E& out) {
  // A string is compared with the names alone, so a quoted "2" is an unknown name. A bare number
  // goes through Integer as an int32_t and is not checked against N, so a number without a name in
  // the list is kept.
  if (e.type() == Type::STRING) {
    std::string_view s;
    if (e.get_string().get(s)) return TypeError(field, "a valid value");
    for (size_t i = 0; i < N; ++i) {
      if (s == names[i]) {
        out = static_cast<E>(i);
        return {};
      }
    }
    return errors::Errorf("invalid value for field {}: unknown name \"{}\"", field, s);
  }
  int32_t v = 0;
  if (Error err = Integer(e, field, v)) return err;
  out = static_cast<E>(v);
  return {};
}

// Position carries the meaning: Enum returns the index, so "SPAN_KIND_CONSUMER" yields 5.
// Reordering the names would change decoded kinds without any error.
constexpr std::array<std::string_view, 6> kSpanKindNames = {"SPAN_KIND_UNSPECIFIED", "SPAN_KIND_INTERNAL",
                                                            "SPAN_KIND_SERVER",      "SPAN_KIND_CLIENT",
                                                            "SPAN_KIND_PRODUCER",    "SPAN_KIND_CONSUMER"};
// The same index rule applies: "STATUS_CODE_ERROR" must stay at 2 to agree with the numeric form.
constexpr std::array<std::string_view, 3> kStatusCodeNames = {"STATUS_CODE_UNSET", "STATUS_CODE_OK",
                                                              "STATUS_CODE_ERROR"};

// An identifier as hex digits of either case; empty leaves it all zeros.
template <size_t N>
Error HexId(Element e, std::string_view field, std::array<uint8_t, N>& id) {
  std::string_view s;
  if (e.get_string().get(s)) return TypeError(field, "a hex string");
  if (s.empty()) {
    // Writing the zeros also clears an id that an earlier duplicate of the key has set.
    id = {};
    return {};
  }
  // DecodeHex refuses a wrong length too, but testing it first lets the error give the count:
  // "0102" for a 16-byte id reports 4 digits against 32.
  if (s.size() != 2 * N) return errors::Errorf("invalid length {} for {}: want {} hex digits", s.size(), field, 2 * N);
  if (!DecodeHex(s, id)) return errors::Errorf("invalid {}: not hex: \"{}\"", field, s);
  return {};
}

// proto3 JSON writes bytes in standard base64, with or without padding; the URL-safe alphabet is read too.
Error Base64(Element e, std::string_view field, std::string& out) {
  std::string_view s;
  if (e.get_string().get(s)) return TypeError(field, "a base64 string");
  // For "_w" the URL-safe digits are 63 and 48, in bits 111111 110000, and the first eight bits
  // give the byte 0xff.
  auto decoded = encoding::Base64Decode(s, {.url = true, .padding_optional = true, .skip_space = true});
  if (!decoded) return errors::Errorf("invalid {}: not base64", field);
  out = std::move(*decoded);
  return {};
}

// Declared ahead because the two decoders call each other.
Error DecodeKeyValue(Element e, int depth, KeyValue& kv);

// The member branches reset v before reading, so when several appear the last one in the document
// wins, and a second arrayValue replaces the first, where the protobuf decoder would merge them.
// Without a known member v stays as it came, which is the empty kind for a new entry.
Error DecodeAnyValue(Element e, int depth, AnyValue& v) {
  // Attributes starts at depth 0 and each array or key-value list adds one, so depths 0 to
  // kMaxValueDepth pass. The limit bounds the recursion and with it the stack that nested input
  // can use.
  if (depth > kMaxValueDepth) return errors::Errorf("attribute values nest deeper than {} levels", kMaxValueDepth);
  return Object(e, "value", [&](std::string_view key, Element x) -> Error {
    if (Named(key, "stringValue", "string_value")) {
      v = AnyValue{};
      v.kind = AnyValue::Kind::kString;
      return String(x, key, v.string_value);
    }
    if (Named(key, "boolValue", "bool_value")) {
      v = AnyValue{};
      v.kind = AnyValue::Kind::kBool;
      return Bool(x, key, v.bool_value);
    }
    if (Named(key, "intValue", "int_value")) {
      v = AnyValue{};
      v.kind = AnyValue::Kind::kInt;
      return Integer(x, key, v.int_value);
    }
    if (Named(key, "doubleValue", "double_value")) {
      v = AnyValue{};
      v.kind = AnyValue::Kind::kDouble;
      return Double(x, key, v.double_value);
    }
    if (Named(key, "bytesValue", "bytes_value")) {
      v = AnyValue{};
      v.kind = AnyValue::Kind::kBytes;
      // Bytes share string_value with text, so kind is what tells the two apart.
      return Base64(x, key, v.string_value);
    }
    if (Named(key, "arrayValue", "array_value")) {
      v = AnyValue{};
      v.kind = AnyValue::Kind::kArray;
      return Object(x, key, [&](std::string_view k, Element list) -> Error {
        // The kind is already set at this point, so an arrayValue without values is an empty array
        // and not an empty value.
        if (k != "values") return {};
        return Array(list, "values", [&](Element item) -> Error {
          // The reference from emplace_back stays valid during the recursion, since the nested
          // call appends to lists inside the new element and not to this one.
          return DecodeAnyValue(item, depth + 1, v.array_value.emplace_back());
        });
      });
    }
    if (Named(key, "kvlistValue", "kvlist_value")) {
      v = AnyValue{};
      v.kind = AnyValue::Kind::kKvlist;
      return Object(x, key, [&](std::string_view k, Element list) -> Error {
        if (k != "values") return {};
        return Array(list, "values", [&](Element item) -> Error {
          return DecodeKeyValue(item, depth + 1, v.kvlist_value.emplace_back());
        });
      });
    }
    return {};
  });
}

// Passes depth on unchanged, as the enclosing list has already counted the level. A pair inside a
// kvlistValue also comes through here, so its type error says "attributes" too.
Error DecodeKeyValue(Element e, int depth, KeyValue& kv) {
  return Object(e, "attributes", [&](std::string_view key, Element x) -> Error {
    if (key == "key") return String(x, key, kv.key);
    if (key == "value") return DecodeAnyValue(x, depth, kv.value);
    return {};
  });
}

// The parameter type needs its otlp:: prefix because this function hides the type of the same
// name. Entries with equal keys are kept side by side, in document order.
Error Attributes(Element e, std::string_view field, otlp::Attributes& out) {
  return Array(e, field, [&](Element item) -> Error { return DecodeKeyValue(item, 0, out.emplace_back()); });
}

Error DecodeScope(Element e, InstrumentationScope& s) {
  return Object(e, "scope", [&](std::string_view key, Element x) -> Error {
    if (key == "name") return String(x, key, s.name);
    if (key == "version") return String(x, key, s.version);
    if (key == "attributes") return Attributes(x, key, s.attributes);
    if (Named(key, "droppedAttributesCount", "dropped_attributes_count")) {
      return Integer(x, key, s.dropped_attributes_count);
    }
    return {};
  });
}

Error DecodeEvent(Element e, Event& ev) {
  return Object(e, "events", [&](std::string_view key, Element x) -> Error {
    if (Named(key, "timeUnixNano", "time_unix_nano")) return Integer(x, key, ev.time_unix_nano);
    if (key == "name") return String(x, key, ev.name);
    if (key == "attributes") return Attributes(x, key, ev.attributes);
    if (Named(key, "droppedAttributesCount", "dropped_attributes_count")) {
      return Integer(x, key, ev.dropped_attributes_count);
    }
    return {};
  });
}

Error DecodeLink(Element e, Link& l) {
  return Object(e, "links", [&](std::string_view key, Element x) -> Error {
    // An empty id is accepted and stays zero; the link is not refused for it.
    if (Named(key, "traceId", "trace_id")) return HexId(x, key, l.trace_id);
    if (Named(key, "spanId", "span_id")) return HexId(x, key, l.span_id);
    if (Named(key, "traceState", "trace_state")) return String(x, key, l.trace_state);
    if (key == "attributes") return Attributes(x, key, l.attributes);
    if (Named(key, "droppedAttributesCount", "dropped_attributes_count")) {
      return Integer(x, key, l.dropped_attributes_count);
    }
    if (key == "flags") return Integer(x, key, l.flags);
    return {};
  });
}

Error DecodeStatus(Element e, Status& s) {
  return Object(e, "status", [&](std::string_view key, Element x) -> Error {
    if (key == "message") return String(x, key, s.message);
    if (key == "code") return Enum(x, key, kStatusCodeNames, s.code);
    return {};
  });
}

// Members may come in any order and none is required: a span without ids or times decodes, with
// those fields left at their defaults.
Error DecodeSpan(Element e, Span& s) {
  return Object(e, "spans", [&](std::string_view key, Element x) -> Error {
    if (Named(key, "traceId", "trace_id")) return HexId(x, key, s.trace_id);
    if (Named(key, "spanId", "span_id")) return HexId(x, key, s.span_id);
    if (Named(key, "traceState", "trace_state")) return String(x, key, s.trace_state);
    if (Named(key, "parentSpanId", "parent_span_id")) return HexId(x, key, s.parent_span_id);
    if (key == "flags") return Integer(x, key, s.flags);
    if (key == "name") return String(x, key, s.name);
    if (key == "kind") return Enum(x, key, kSpanKindNames, s.kind);
    if (Named(key, "startTimeUnixNano", "start_time_unix_nano")) return Integer(x, key, s.start_time_unix_nano);
    if (Named(key, "endTimeUnixNano", "end_time_unix_nano")) return Integer(x, key, s.end_time_unix_nano);
    if (key == "attributes") return Attributes(x, key, s.attributes);
    if (Named(key, "droppedAttributesCount", "dropped_attributes_count")) {
      return Integer(x, key, s.dropped_attributes_count);
    }
    if (key == "events") {
      // The event is appended before it is decoded, so one that fails halfway stays in the list.
      // Callers must look at the returned error before they use the request.
      return Array(x, key, [&](Element item) -> Error { return DecodeEvent(item, s.events.emplace_back()); });
    }
    if (Named(key, "droppedEventsCount", "dropped_events_count")) return Integer(x, key, s.dropped_events_count);
    if (key == "links") {
      return Array(x, key, [&](Element item) -> Error { return DecodeLink(item, s.links.emplace_back()); });
    }
    if (Named(key, "droppedLinksCount", "dropped_links_count")) return Integer(x, key, s.dropped_links_count);
    if (key == "status") return DecodeStatus(x, s.status);
    return {};
  });
}

Error DecodeScopeSpans(Element e, ScopeSpans& ss) {
  return Object(e, "scopeSpans", [&](std::string_view key, Element x) -> Error {
    if (key == "scope") return DecodeScope(x, ss.scope);
    if (key == "spans") {
      return Array(x, key, [&](Element item) -> Error { return DecodeSpan(item, ss.spans.emplace_back()); });
    }
    if (Named(key, "schemaUrl", "schema_url")) return String(x, key, ss.schema_url);
    return {};
  });
}

Error DecodeResourceSpans(Element e, ResourceSpans& rs) {
  return Object(e, "resourceSpans", [&](std::string_view key, Element x) -> Error {
    // A null resource never gets here, so the entry keeps its default resource and its spans are
    // still read.
    if (key == "resource") {
      return Object(x, key, [&](std::string_view k, Element y) -> Error {
        if (k == "attributes") return Attributes(y, k, rs.resource.attributes);
        if (Named(k, "droppedAttributesCount", "dropped_attributes_count")) {
          return Integer(y, k, rs.resource.dropped_attributes_count);
        }
        return {};
      });
    }
    if (Named(key, "scopeSpans", "scope_spans")) {
      return Array(x, key,
                   [&](Element item) -> Error { return DecodeScopeSpans(item, rs.scope_spans.emplace_back()); });
    }
    if (Named(key, "schemaUrl", "schema_url")) return String(x, key, rs.schema_url);
    return {};
  });
}

}  // namespace

// For example 'B' gives 'B' - 'A' + 10 = 11. The -1 lies outside the digit values 0 to 15, so
// callers can test for a negative result.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool DecodeHex(std::string_view s, std::span<uint8_t> out) {
  // The loop reads two characters per output byte without testing for the end, so the length has
  // to match first.
  if (s.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigit(s[2 * i]);
    const int lo = HexDigit(s[2 * i + 1]);
    // Tested before the shift, so that a -1 cannot end up in the byte. "5B" gives 5 << 4 | 11 =
    // 91.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

Error UnmarshalJSON(std::string_view body, ExportTraceServiceRequest& out) {
  // One parser per call: its buffers grow to the body, and a request body is not worth keeping them for.
  simdjson::dom::parser parser;
  Element doc;
  // By default parse copies the body into a padded buffer of its own, as a string_view does not
  // promise readable bytes past its end. The element doc refers to the parser's memory, so the
  // parser has to live until the walk is over.
  if (auto err = parser.parse(body.data(), body.size()).get(doc); err) {
    return errors::Errorf("invalid JSON: {}", simdjson::error_message(err));
  }
  // A root that is an array or a scalar fails under the name "request". An object without the
  // resource key succeeds and adds nothing.
  return Object(doc, "request", [&](std::string_view key, Element x) -> Error {
    if (!Named(key, "resourceSpans", "resource_spans")) return {};
    return Array(x, key,
                 [&](Element item) -> Error { return DecodeResourceSpans(item, out.resource_spans.emplace_back()); });
  });
}

std::string MarshalJSON(const ExportTraceServiceResponse& resp) {
  if (!resp.has_partial_success) return "{}";
  // Starting from an object matters when neither field is set: a default json value would print as
  // null, while this gives an empty partialSuccess object, distinct from the plain "{}".
  nlohmann::json p = nlohmann::json::object();
  // proto3 JSON writes 64-bit integers as strings, so 3 becomes "3".
  if (resp.rejected_spans != 0) p["rejectedSpans"] = std::to_string(resp.rejected_spans);
  if (!resp.error_message.empty()) p["errorMessage"] = resp.error_message;
  // An inner list of a string and a value makes nlohmann build an object here, not an array.
  nlohmann::json j = {{"partialSuccess", p}};
  // The default error handler throws on invalid UTF-8, while replace writes U+FFFD, so stray bytes
  // in the message do not raise an exception here. An indent of -1 keeps the output on one line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string MarshalJSON(const RPCStatus& status) {
  nlohmann::json j = nlohmann::json::object();
  // A 32-bit code stays a JSON number, unlike the 64-bit count above. Code 0 is left out, as
  // proto3 does with default values.
  if (status.code != 0) j["code"] = status.code;
  if (!status.message.empty()) j["message"] = status.message;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorv::wire::otlp

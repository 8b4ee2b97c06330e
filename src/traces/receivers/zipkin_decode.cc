/*
 * Turns the two Zipkin v2 body formats, a JSON array and a protobuf list, into the same Span
 * structs, and writes spans back as protobuf. DecodeJSON parses the whole document and walks each
 * element through JSONSpan; DecodeProto does the same with nested wire decoders and ProtoSpan. The
 * helpers return an Error that tests true on failure, and the first failure ends the decoding, so
 * a caller gets the full list or none of it. Unknown fields are skipped, but a span whose trace id
 * or own id is missing or zero refuses the whole body.
 */
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "traces/receivers/attributes.h"
#include "traces/receivers/zipkin_model.h"
#include "wire/decoder.h"
#include "wire/encoder.h"
#include "wire/otlp/json.h"

namespace quorv::traces::receivers::zipkin {
namespace {

using Element = simdjson::dom::element;
using Type = simdjson::dom::element_type;

Error JSONType(std::string_view field, std::string_view want) {
  return errors::Errorf("zipkin: field {} must be {}", field, want);
}

// Up to 16 hex digits as a number.
bool HexUint64(std::string_view s, uint64_t& v) {
  // Sixteen digits of four bits fill the 64 bits exactly, so the shift below cannot push a digit
  // out. After a bad character v is left partly filled; use it only when the result is true.
  if (s.empty() || s.size() > 16) return false;
  v = 0;
  for (char c : s) {
    const int d = wire::otlp::HexDigit(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

// Splits from the right: the last 16 digits are the low half, and what is left is read as a
// number. 29 digits give a high part of 13 digits and a low part of 16; with 16 or fewer, high
// stays 0.
Error TraceIDFromHex(std::string_view s, wire::otlp::TraceID& id) {
  uint64_t high = 0;
  uint64_t low = 0;
  if (s.size() > 32) return errors::Errorf("zipkin: invalid traceId \"{}\"", s);
  if (s.size() > 16) {
    if (!HexUint64(s.substr(0, s.size() - 16), high) || !HexUint64(s.substr(s.size() - 16), low)) {
      return errors::Errorf("zipkin: invalid traceId \"{}\"", s);
    }
  } else if (!HexUint64(s, low)) {
    return errors::Errorf("zipkin: invalid traceId \"{}\"", s);
  }
  id = TraceIDFromUint64s(high, low);
  return {};
}

Error SpanIDFromHex(std::string_view field, std::string_view s, wire::otlp::SpanID& id) {
  uint64_t v = 0;
  if (!HexUint64(s, v)) return errors::Errorf("zipkin: invalid {} \"{}\"", field, s);
  id = SpanIDFromUint64(v);
  return {};
}

Error JSONString(Element e, std::string_view field, std::string& out) {
  std::string_view s;
  // simdjson's get returns an error code that is non-zero on a type mismatch, so a true condition
  // here and below means failure. The text is copied because the view points into memory owned by
  // the parser in DecodeJSON.
  if (e.get_string().get(s)) return JSONType(field, "a string");
  out.assign(s);
  return {};
}

Error JSONUint(Element e, std::string_view field, uint64_t& out) {
  // simdjson reports an integer that fits a signed 64-bit value as INT64 and only larger ones as
  // UINT64. A negative number fails get_uint64 and falls through to the error at the end.
  if (e.type() == Type::UINT64 || e.type() == Type::INT64) {
    if (!e.get_uint64().get(out)) return {};
  }
  if (e.type() == Type::DOUBLE) {
    double d = 0;
    // A number written with a fraction or exponent is taken when it is whole: 1.5e3 gives 1500,
    // 1.5 is refused. The range tests must come before the cast, which is undefined for a value
    // outside uint64_t.
    if (!e.get_double().get(d) && d >= 0 && d < 1.8e19 && static_cast<double>(static_cast<uint64_t>(d)) == d) {
      out = static_cast<uint64_t>(d);
      return {};
    }
  }
  return JSONType(field, "a non-negative integer");
}

Error JSONEndpoint(Element e, std::string_view field, Endpoint& ep) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return JSONType(field, "an object");
  for (auto kv : o) {
    if (kv.value.type() == Type::NULL_VALUE) continue;
    if (kv.key == "serviceName") {
      if (Error err = JSONString(kv.value, "serviceName", ep.service_name)) return err;
    } else if (kv.key == "ipv4") {
      if (Error err = JSONString(kv.value, "ipv4", ep.ipv4)) return err;
    } else if (kv.key == "ipv6") {
      if (Error err = JSONString(kv.value, "ipv6", ep.ipv6)) return err;
    } else if (kv.key == "port") {
      // Read as signed so that -1 reaches the range check and gets the same message as 70000.
      int64_t p = 0;
      if (kv.value.get_int64().get(p) || p < 0 || p > 65535) return JSONType("port", "a port number");
      ep.port = static_cast<int32_t>(p);
    }
  }
  return {};
}

// The match is exact, so "server" in lower case or an unknown word gives kUnspecified and does not
// fail the span.
Kind KindOf(std::string_view s) {
  if (s == "CLIENT") return Kind::kClient;
  if (s == "SERVER") return Kind::kServer;
  if (s == "PRODUCER") return Kind::kProducer;
  if (s == "CONSUMER") return Kind::kConsumer;
  return Kind::kUnspecified;
}

// Keys may come in any order. A repeated scalar key overwrites the earlier value, while repeated
// annotations or tags add to the list. Fields the body lacks are not touched, so s must come in
// fresh.
Error JSONSpan(Element e, Span& s) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return JSONType("span", "an object");
  bool have_trace = false;
  bool have_id = false;
  for (auto kv : o) {
    const std::string_view key = kv.key;
    Element v = kv.value;
    // A null counts as a missing key: "parentId":null leaves the span without a parent, and
    // "traceId":null ends in the missing-id error below, not in a type error.
    if (v.type() == Type::NULL_VALUE) continue;
    if (key == "traceId") {
      std::string_view t;
      if (v.get_string().get(t)) return JSONType(key, "a string");
      if (Error err = TraceIDFromHex(t, s.trace_id)) return err;
      have_trace = true;
    } else if (key == "id") {
      std::string_view t;
      if (v.get_string().get(t)) return JSONType(key, "a string");
      if (Error err = SpanIDFromHex("id", t, s.id)) return err;
      have_id = true;
    } else if (key == "parentId") {
      std::string_view t;
      if (v.get_string().get(t)) return JSONType(key, "a string");
      // Without this test HexUint64 would refuse the empty string, and the whole body with it.
      if (!t.empty()) {
        if (Error err = SpanIDFromHex("parentId", t, s.parent_id.emplace())) return err;
      }
    } else if (key == "name") {
      if (Error err = JSONString(v, key, s.name)) return err;
    } else if (key == "kind") {
      std::string_view t;
      if (v.get_string().get(t)) return JSONType(key, "a string");
      s.kind = KindOf(t);
    } else if (key == "timestamp") {
      if (Error err = JSONUint(v, key, s.timestamp)) return err;
    } else if (key == "duration") {
      if (Error err = JSONUint(v, key, s.duration)) return err;
    } else if (key == "debug") {
      if (v.get_bool().get(s.debug)) return JSONType(key, "a boolean");
    } else if (key == "shared") {
      if (v.get_bool().get(s.shared)) return JSONType(key, "a boolean");
    } else if (key == "localEndpoint") {
      if (Error err = JSONEndpoint(v, key, s.local_endpoint.emplace())) return err;
    } else if (key == "remoteEndpoint") {
      if (Error err = JSONEndpoint(v, key, s.remote_endpoint.emplace())) return err;
    } else if (key == "annotations") {
      simdjson::dom::array a;
      if (v.get_array().get(a)) return JSONType(key, "an array");
      for (Element x : a) {
        simdjson::dom::object ao;
        if (x.get_object().get(ao)) return JSONType("annotation", "an object");
        Annotation& an = s.annotations.emplace_back();
        for (auto akv : ao) {
          if (akv.value.type() == Type::NULL_VALUE) continue;
          if (akv.key == "timestamp") {
            if (Error err = JSONUint(akv.value, "annotation timestamp", an.timestamp)) return err;
          } else if (akv.key == "value") {
            if (Error err = JSONString(akv.value, "annotation value", an.value)) return err;
          }
        }
      }
    } else if (key == "tags") {
      simdjson::dom::object t;
      if (v.get_object().get(t)) return JSONType(key, "an object");
      for (auto tkv : t) {
        std::string_view tv;
        // A null tag value is refused like any other non-string, unlike the null members above.
        if (tkv.value.get_string().get(tv)) return JSONType(fmt::format("tags.{}", tkv.key), "a string");
        s.tags.emplace_back(std::string(tkv.key), std::string(tv));
      }
    }
  }
  // These checks wait for the end of the loop because the keys have no fixed order. IsZero catches
  // ids that parse but hold only zeros, such as "0".
  if (!have_trace || wire::otlp::IsZero(s.trace_id)) return errors::Plain("zipkin: span without a valid traceId");
  if (!have_id || wire::otlp::IsZero(s.id)) return errors::Plain("zipkin: span without a valid id");
  return {};
}

const wire::FileErrors& ProtoErrs() {
  static const wire::FileErrors& errs = wire::ErrorsOfFile("zipkin.proto");
  return errs;
}

std::string IPText(std::span<const uint8_t> b) {
  if (b.size() == 4) {
    boost::asio::ip::address_v4::bytes_type a;
    std::memcpy(a.data(), b.data(), 4);
    return boost::asio::ip::address_v4(a).to_string();
  }
  if (b.size() == 16) {
    boost::asio::ip::address_v6::bytes_type a;
    std::memcpy(a.data(), b.data(), 16);
    return boost::asio::ip::address_v6(a).to_string();
  }
  return {};
}

Error ProtoEndpoint(std::span<const uint8_t> data, Endpoint& ep) {
  wire::Decoder d(data, ProtoErrs(), "Endpoint");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return d.FieldBytes(wt, "ServiceName", ep.service_name);
      case 2:
      case 3: {
        if (wt != wire::kWireBytes) return d.WrongWireType(field == 2 ? "Ipv4" : "Ipv6", wt);
        std::span<const uint8_t> b;
        if (Error e = d.Bytes(b)) return e;
        (field == 2 ? ep.ipv4 : ep.ipv6) = IPText(b);
        return {};
      }
      case 4: {
        uint64_t v = 0;
        if (Error e = d.FieldVarint(wt, "Port", v)) return e;
        ep.port = static_cast<int32_t>(v);
        return {};
      }
      default: return d.SkipField();
    }
  });
}

// Reads an id as a view of its bytes. The lengths that pass are N, zero, and 8 where N is 16, for
// a 64-bit trace id. The memcpy calls in ProtoSpan rely on this to stay inside their fixed arrays.
template <size_t N>
Error ProtoID(wire::Decoder& d, int wt, std::string_view member, std::span<const uint8_t>& b) {
  if (wt != wire::kWireBytes) return d.WrongWireType(member, wt);
  if (Error e = d.Bytes(b)) return e;
  if (!b.empty() && b.size() != N && !(N == 16 && b.size() == 8)) {
    return errors::Errorf("zipkin: invalid {} of {} bytes", member, b.size());
  }
  return {};
}

Error ProtoSpan(std::span<const uint8_t> data, Span& s) {
  wire::Decoder d(data, ProtoErrs(), "Span");
  Error err = d.Fields([&](int32_t field, int wt) -> Error {
    std::span<const uint8_t> b;
    switch (field) {
      case 1: {
        if (Error e = ProtoID<16>(d, wt, "TraceId", b)) return e;
        s.trace_id = {};
        // Fills the array from the right: 8 bytes go to offset 8 and leave the high half zero, 16
        // go to offset 0. An empty value leaves the id zero, which is refused after the loop.
        std::memcpy(s.trace_id.data() + (16 - b.size()), b.data(), b.size());
        return {};
      }
      case 2: {
        if (Error e = ProtoID<8>(d, wt, "ParentId", b)) return e;
        // For a repeated protobuf scalar the last value counts, so an empty one also clears a
        // parent set earlier.
        if (b.empty()) {
          s.parent_id.reset();
        } else {
          std::memcpy(s.parent_id.emplace().data(), b.data(), 8);
        }
        return {};
      }
      case 3: {
        if (Error e = ProtoID<8>(d, wt, "Id", b)) return e;
        s.id = {};
        std::memcpy(s.id.data(), b.data(), b.size());
        return {};
      }
      case 4: {
        uint64_t k = 0;
        if (Error e = d.FieldVarint(wt, "Kind", k)) return e;
        // The cast relies on Kind's enumerators keeping the wire numbers 0 to 4. The comparison
        // uses the full 64-bit value; cast first, 257 would wrap to 1 and pass as kClient.
        s.kind = k <= 4 ? static_cast<Kind>(k) : Kind::kUnspecified;
        return {};
      }
      case 5: return d.FieldBytes(wt, "Name", s.name);
      case 6: return d.FieldFixed64(wt, "Timestamp", s.timestamp);
      case 7: return d.FieldVarint(wt, "Duration", s.duration);
      case 8:
      case 9: {
        if (wt != wire::kWireBytes) return d.WrongWireType(field == 8 ? "LocalEndpoint" : "RemoteEndpoint", wt);
        if (Error e = d.Bytes(b)) return e;
        auto& ep = field == 8 ? s.local_endpoint : s.remote_endpoint;
        // Protobuf merges a message field that occurs twice, so an endpoint already there is kept
        // and filled further. The JSON side replaces it.
        if (!ep) ep.emplace();
        return ProtoEndpoint(b, *ep);
      }
      case 10: {
        if (wt != wire::kWireBytes) return d.WrongWireType("Annotations", wt);
        if (Error e = d.Bytes(b)) return e;
        Annotation& a = s.annotations.emplace_back();
        wire::Decoder ad(b, ProtoErrs(), "Annotation");
        // The lambda has to use ad, f and w: d has already moved past the whole annotation.
        return ad.Fields([&](int32_t f, int w) -> Error {
          switch (f) {
            case 1: return ad.FieldFixed64(w, "Timestamp", a.timestamp);
            case 2: return ad.FieldBytes(w, "Value", a.value);
            default: return ad.SkipField();
          }
        });
      }
      case 11: {
        if (wt != wire::kWireBytes) return d.WrongWireType("Tags", wt);
        if (Error e = d.Bytes(b)) return e;
        // A repeated key stays as a second entry, in body order, where a protobuf map would keep
        // only the last.
        auto& kv = s.tags.emplace_back();
        return wire::DecodeMapEntry(b, ProtoErrs(), "Tags", kv.first, kv.second);
      }
      case 12: return d.FieldBool(wt, "Debug", s.debug);
      case 13: return d.FieldBool(wt, "Shared", s.shared);
      default: return d.SkipField();
    }
  });
  if (err) return err;
  if (wire::otlp::IsZero(s.trace_id)) return errors::Plain("zipkin: span without a valid trace_id");
  if (wire::otlp::IsZero(s.id)) return errors::Plain("zipkin: span without a valid id");
  return {};
}

// Text that does not parse gives an empty string. EncodeEndpoint then writes a zero-length field,
// which IPText reads back as no address.
std::string IPBytes(const std::string& text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(text, ec);
  if (ec) return {};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto b = a.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

std::string EncodeEndpoint(const Endpoint& ep) {
  proto::Buffer b;
  if (!ep.service_name.empty()) wire::PutBytesField(b, 1, ep.service_name);
  if (!ep.ipv4.empty()) wire::PutBytesField(b, 2, IPBytes(ep.ipv4));
  if (!ep.ipv6.empty()) wire::PutBytesField(b, 3, IPBytes(ep.ipv6));
  if (ep.port != 0) wire::PutVarintField(b, 4, wire::SignExtend(ep.port));
  return std::string(b.View());
}

}  // namespace

Result<std::vector<Span>> DecodeJSON(std::string_view body) {
  simdjson::dom::parser parser;
  Element doc;
  // With only a pointer and a length, simdjson copies the body into a padded buffer if it needs
  // to, since its parser may read past the end of the input.
  if (auto err = parser.parse(body.data(), body.size()).get(doc); err) {
    return Fail(errors::Errorf("zipkin: invalid JSON: {}", simdjson::error_message(err)));
  }
  simdjson::dom::array a;
  if (doc.get_array().get(a)) return Fail(errors::Plain("zipkin: body must be a JSON array of spans"));
  std::vector<Span> spans;
  spans.reserve(a.size());
  for (Element e : a) {
    // The span is appended first and filled in place; on an error the list is dropped with it. An
    // empty array gives an empty list, not an error.
    if (Error err = JSONSpan(e, spans.emplace_back())) return Fail(err);
  }
  return spans;
}

Result<std::vector<Span>> DecodeProto(std::span<const uint8_t> body) {
  std::vector<Span> spans;
  wire::Decoder d(body, ProtoErrs(), "ListOfSpans");
  Error err = d.Fields([&](int32_t field, int wt) -> Error {
    if (field != 1) return d.SkipField();
    if (wt != wire::kWireBytes) return d.WrongWireType("Spans", wt);
    std::span<const uint8_t> b;
    if (Error e = d.Bytes(b)) return e;
    return ProtoSpan(b, spans.emplace_back());
  });
  if (err) return Fail(err);
  return spans;
}

std::string EncodeProto(const std::vector<Span>& spans) {
  proto::Buffer out;
  for (const auto& s : spans) {
    proto::Buffer b;
    // An id whose first 8 bytes are zero is written as its last 8 only. ProtoSpan puts them back
    // in the low half, so the round trip keeps the id.
    const bool short_trace = std::all_of(s.trace_id.begin(), s.trace_id.begin() + 8, [](uint8_t x) { return x == 0; });
    wire::PutBytesField(b, 1,
                        std::string_view(reinterpret_cast<const char*>(s.trace_id.data()) + (short_trace ? 8 : 0),
                                         short_trace ? 8 : 16));
    if (s.parent_id) {
      wire::PutBytesField(b, 2, std::string_view(reinterpret_cast<const char*>(s.parent_id->data()), 8));
    }
    wire::PutBytesField(b, 3, std::string_view(reinterpret_cast<const char*>(s.id.data()), 8));
    if (s.kind != Kind::kUnspecified) wire::PutVarintField(b, 4, static_cast<uint64_t>(s.kind));
    if (!s.name.empty()) wire::PutBytesField(b, 5, s.name);
    if (s.timestamp) wire::PutFixed64Field(b, 6, s.timestamp);
    if (s.duration) wire::PutVarintField(b, 7, s.duration);
    if (s.local_endpoint) wire::PutBytesField(b, 8, EncodeEndpoint(*s.local_endpoint));
    if (s.remote_endpoint) wire::PutBytesField(b, 9, EncodeEndpoint(*s.remote_endpoint));
    for (const auto& a : s.annotations) {
      proto::Buffer ab;
      if (a.timestamp) wire::PutFixed64Field(ab, 1, a.timestamp);
      if (!a.value.empty()) wire::PutBytesField(ab, 2, a.value);
      wire::PutBytesField(b, 10, ab.View());
    }
    for (const auto& [k, v] : s.tags) {
      proto::Buffer tb;
      wire::PutBytesField(tb, 1, k);
      wire::PutBytesField(tb, 2, v);
      wire::PutBytesField(b, 11, tb.View());
    }
    if (s.debug) wire::PutVarintField(b, 12, 1);
    if (s.shared) wire::PutVarintField(b, 13, 1);
    // Each span is built in its own buffer because its length has to be written ahead of its
    // bytes.
    wire::PutBytesField(out, 1, b.View());
  }
  return std::string(out.View());
}

}  // namespace quorv::traces::receivers::zipkin

/*
 * Checks the trace codecs against protobuf bytes put together by hand, so an error shared by the
 * encoder and the decoder cannot hide itself. Small helpers build fields from the inside out,
 * nested messages being the payload of an outer field, and the result goes through one decode
 * helper that starts from an empty request. One test decodes a filled request and sends it through
 * the encoder and back, two run tables of accepted and rejected inputs, and the last pins exact
 * encoder output.
 */
#include "wire/otlp/trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "wire/otlp/json.h"
#include "wire/testing/hex.h"

namespace quorv::wire::otlp {
namespace {

using wire::testing::Hex;
using wire::testing::ToHex;

// Protobuf fields written by hand, independent of the codec under test.
std::string Varint(uint64_t v) {
  // Seven bits go out per byte, lowest first, with the top bit set while more follow. For 300, the
  // cast keeps AC of 0x1AC and the shift leaves 2, giving AC 02. Zero skips the loop and still
  // yields one byte, 00.
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
// The wire type fills the low three bits under the field number: field 1 with type 2 is 0A. From
// field 16 on the key takes two bytes, so field 16 with type 5 (133) is 85 01.
std::string Key(int field, int wt) { return Varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wt)); }
// Strings, bytes and nested messages share this form. An empty payload still writes the field, as
// in 0A 00 for field 1, which is how the cases tell a present but empty field from an absent one.
std::string Len(int field, const std::string& payload) { return Key(field, 2) + Varint(payload.size()) + payload; }
std::string Var(int field, uint64_t v) { return Key(field, 0) + Varint(v); }
std::string Fix64(int field, uint64_t v) {
  // Shifting emits the low byte first, whatever the byte order of the host.
  std::string s = Key(field, 1);
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
std::string Fix32(int field, uint32_t v) {
  std::string s = Key(field, 5);
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
// The text is wrapped twice: field 1 of the inner message picks the string kind, and field 2 of
// the attribute holds that message.
std::string StrAttr(const std::string& k, const std::string& v) { return Len(1, k) + Len(2, Len(1, v)); }

template <class M>
std::string Encode(const M& m) {
  // The view refers to the local buffer's storage, so the bytes are copied out before it goes
  // away.
  proto::Buffer b;
  m.MarshalTo(b);
  return std::string(b.View());
}

Result<ExportTraceServiceRequest> Decode(const std::string& bytes) {
  // Unmarshal appends to what a request already holds, so each decode gets a fresh one. An Error
  // converts to true when it carries a failure.
  ExportTraceServiceRequest req;
  if (Error e = req.Unmarshal(std::string_view(bytes))) return Fail(e);
  return req;
}

const std::string kTraceId = Hex("0102030405060708090A0B0C0D0E0F10");
// The span and parent identifiers have equal length but different bytes, so swapping the two
// fields would fail the comparison.
const std::string kSpanId = Hex("1112131415161718");
const std::string kParentId = Hex("2122232425262728");

TEST(OTLPTraceTest, DecodesEveryFieldTheConverterReads) {
  const std::string event = Fix64(1, 77) + Len(2, "ev") + Len(3, StrAttr("ek", "ev1")) + Var(4, 3);
  const std::string link =
      Len(1, kTraceId) + Len(2, kSpanId) + Len(3, "ts=1") + Len(4, StrAttr("lk", "lv")) + Var(5, 2) + Fix32(6, 0x101);
  // The three dropped counts differ (4, 5, 6), so a value stored in the wrong member shows up. The
  // varint with all 64 bits set must read back as -1, and the bits 0x3FF8000000000000 are the
  // double 1.5. The attribute "empty" has no value field at all.
  const std::string span =
      Len(1, kTraceId) + Len(2, kSpanId) + Len(3, "a=b") + Len(4, kParentId) + Len(5, "GET /") + Var(6, 3) +
      Fix64(7, 1'000'000'000) + Fix64(8, 2'500'000'000) + Len(9, Len(1, "int") + Len(2, Var(3, ~uint64_t{0}))) +
      Len(9, Len(1, "dbl") + Len(2, Fix64(4, 0x3FF8000000000000))) + Len(9, Len(1, "flag") + Len(2, Var(2, 1))) +
      Len(9, Len(1, "raw") + Len(2, Len(7, "\x01\x02"))) + Len(9, Len(1, "empty")) +
      Len(9, Len(1, "arr") + Len(2, Len(5, Len(1, Len(1, "x")) + Len(1, Var(3, 5))))) +
      Len(9, Len(1, "map") + Len(2, Len(6, Len(1, StrAttr("in", "v"))))) + Var(10, 4) + Len(11, event) + Var(12, 5) +
      Len(13, link) + Var(14, 6) + Len(15, Len(2, "boom") + Var(3, 2)) + Fix32(16, 1);
  const std::string scope = Len(1, "lib") + Len(2, "1.0") + Len(3, StrAttr("sk", "sv")) + Var(4, 9);
  const std::string rs = Len(1, Len(1, StrAttr("service.name", "svc")) + Var(2, 1)) +
                         Len(2, Len(1, scope) + Len(2, span) + Len(3, "scope-url")) + Len(3, "res-url");
  auto req = Decode(Len(1, rs));
  ASSERT_TRUE(req.has_value()) << req.error().Message();

  ASSERT_EQ(req->resource_spans.size(), 1u);
  const ResourceSpans& r = req->resource_spans[0];
  EXPECT_EQ(r.schema_url, "res-url");
  ASSERT_EQ(r.resource.attributes.size(), 1u);
  EXPECT_EQ(r.resource.attributes[0].key, "service.name");
  EXPECT_EQ(r.resource.attributes[0].value, AnyValue::String("svc"));
  EXPECT_EQ(r.resource.dropped_attributes_count, 1u);
  ASSERT_EQ(r.scope_spans.size(), 1u);
  const ScopeSpans& ss = r.scope_spans[0];
  EXPECT_EQ(ss.scope.name, "lib");
  EXPECT_EQ(ss.scope.version, "1.0");
  EXPECT_EQ(ss.scope.dropped_attributes_count, 9u);
  EXPECT_EQ(ss.schema_url, "scope-url");
  ASSERT_EQ(ss.spans.size(), 1u);
  const Span& s = ss.spans[0];
  EXPECT_EQ(std::string(s.trace_id.begin(), s.trace_id.end()), kTraceId);
  EXPECT_EQ(std::string(s.span_id.begin(), s.span_id.end()), kSpanId);
  EXPECT_EQ(std::string(s.parent_span_id.begin(), s.parent_span_id.end()), kParentId);
  EXPECT_EQ(s.trace_state, "a=b");
  EXPECT_EQ(s.name, "GET /");
  EXPECT_EQ(s.kind, SpanKind::kClient);
  EXPECT_EQ(s.start_time_unix_nano, 1'000'000'000u);
  EXPECT_EQ(s.end_time_unix_nano, 2'500'000'000u);
  EXPECT_EQ(s.flags, 1u);
  EXPECT_EQ(s.dropped_attributes_count, 4u);
  EXPECT_EQ(s.dropped_events_count, 5u);
  EXPECT_EQ(s.dropped_links_count, 6u);
  EXPECT_EQ(s.status.code, StatusCode::kError);
  EXPECT_EQ(s.status.message, "boom");
  // Vector equality compares length and position too, so this also holds the decoder to the order
  // on the wire.
  const Attributes want = {
      {"int", AnyValue::Int(-1)},
      {"dbl", AnyValue::Double(1.5)},
      {"flag", AnyValue::Bool(true)},
      {"raw", AnyValue::Bytes("\x01\x02")},
      {"empty", AnyValue{}},
      {"arr", AnyValue::Array({AnyValue::String("x"), AnyValue::Int(5)})},
      {"map", AnyValue::Kvlist({{"in", AnyValue::String("v")}})},
  };
  EXPECT_EQ(s.attributes, want);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].time_unix_nano, 77u);
  EXPECT_EQ(s.events[0].name, "ev");
  EXPECT_EQ(s.events[0].attributes, (Attributes{{"ek", AnyValue::String("ev1")}}));
  EXPECT_EQ(s.events[0].dropped_attributes_count, 3u);
  ASSERT_EQ(s.links.size(), 1u);
  EXPECT_EQ(std::string(s.links[0].trace_id.begin(), s.links[0].trace_id.end()), kTraceId);
  EXPECT_EQ(s.links[0].trace_state, "ts=1");
  EXPECT_EQ(s.links[0].attributes, (Attributes{{"lk", AnyValue::String("lv")}}));
  EXPECT_EQ(s.links[0].dropped_attributes_count, 2u);
  EXPECT_EQ(s.links[0].flags, 0x101u);
  EXPECT_EQ(req->SpanCount(), 1u);

  // The encoder writes what the decoder read: a second trip gives the same request.
  auto again = Decode(req->Marshal());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, *req);
  // Size must agree with the bytes really written; this request fills every nested message, so a
  // miscount at any level shows here.
  EXPECT_EQ(req->Size(), req->Marshal().size());
}

// Inputs that decode by the wire rules to a request the encoder would write differently.
TEST(OTLPTraceTest, DecodingRules) {
  struct Case {
    const char* name;
    std::string bytes;
    // The type-erased check lets every case bring its own lambda. Some capture first_span by
    // reference, so it has to outlive the loop below.
    std::function<void(const ExportTraceServiceRequest&)> check;
  };
  // The explicit return type avoids copying the span. A missing level makes at() throw instead of
  // reading out of bounds.
  auto first_span = [](const ExportTraceServiceRequest& r) -> const Span& {
    return r.resource_spans.at(0).scope_spans.at(0).spans.at(0);
  };
  // Wraps the span's fields as field 2 of the scope entry, field 2 of the resource entry and field
  // 1 of the request.
  auto in_span = [](const std::string& span) { return Len(1, Len(2, Len(2, span))); };
  const std::vector<Case> cases = {
      {"empty body", "", [](const auto& r) { EXPECT_TRUE(r.resource_spans.empty()); }},
      {"unknown fields of every wire type are skipped, the retired library spans too",
       Len(1, Len(1000, "junk") + Var(99, 5) + Fix64(98, 1) + Fix32(97, 1) + Len(2, Len(2, Len(5, "n")))) +
           Var(7, 1),
       [&](const auto& r) { EXPECT_EQ(first_span(r).name, "n"); }},
      {"empty identifiers stay zero", in_span(Len(1, "") + Len(2, "") + Len(4, "")),
       [&](const auto& r) {
         EXPECT_TRUE(IsZero(first_span(r).trace_id));
         EXPECT_TRUE(IsZero(first_span(r).span_id));
         EXPECT_TRUE(IsZero(first_span(r).parent_span_id));
       }},
      {"a status given twice is merged, the last value of each field winning",
       in_span(Len(15, Len(2, "first") + Var(3, 1)) + Len(15, Var(3, 2))),
       [&](const auto& r) {
         // The second status carries only a code: 2 replaces 1, while the message from the first
         // survives because nothing overwrote it.
         EXPECT_EQ(first_span(r).status.code, StatusCode::kError);
         EXPECT_EQ(first_span(r).status.message, "first");
       }},
      {"unknown kind and status numbers are kept", in_span(Var(6, 9) + Len(15, Var(3, 7))),
       [&](const auto& r) {
         // The enums have a fixed underlying type, so 9 and 7 are valid values without a named
         // enumerator.
         EXPECT_EQ(static_cast<int>(first_span(r).kind), 9);
         EXPECT_EQ(static_cast<int>(first_span(r).status.code), 7);
       }},
      {"a second member of the value oneof replaces the first",
       in_span(Len(9, Len(1, "k") + Len(2, Len(1, "s") + Var(3, 4)))),
       [&](const auto& r) { EXPECT_EQ(first_span(r).attributes.at(0).value, AnyValue::Int(4)); }},
      {"an empty string value is a string, not an empty value", in_span(Len(9, Len(1, "k") + Len(2, Len(1, "")))),
       [&](const auto& r) { EXPECT_EQ(first_span(r).attributes.at(0).value, AnyValue::String("")); }},
      {"a profiles string index alone is an empty value", in_span(Len(9, Len(1, "k") + Len(2, Var(8, 3)))),
       [&](const auto& r) { EXPECT_EQ(first_span(r).attributes.at(0).value.kind, AnyValue::Kind::kEmpty); }},
      {"resource entries keep their order, an absent resource is empty",
       Len(1, Len(3, "a")) + Len(1, Len(1, Len(1, StrAttr("k", "v")))) + Len(1, ""),
       [](const auto& r) {
         // A failed assertion returns from this lambda only, which is enough to keep the indexing
         // below in range. The third entry has zero length and still counts.
         ASSERT_EQ(r.resource_spans.size(), 3u);
         EXPECT_EQ(r.resource_spans[0].schema_url, "a");
         EXPECT_EQ(r.resource_spans[1].resource.attributes.size(), 1u);
         EXPECT_TRUE(r.resource_spans[2].resource.attributes.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Decode(c.bytes);
    // A failure here ends the whole test, so later cases do not run; the trace names the case that
    // stopped it.
    ASSERT_TRUE(req.has_value()) << req.error().Message();
    c.check(*req);
  }
}

TEST(OTLPTraceTest, MalformedInputFails) {
  auto in_span = [](const std::string& span) { return Len(1, Len(2, Len(2, span))); };
  std::string deep = Len(1, "x");
  // Each turn makes the value the only element of a new array. With a limit of 64 the loop runs 66
  // times, putting 66 arrays around the string, so the input is too deep however the outermost
  // value is counted.
  for (int i = 0; i <= kMaxValueDepth + 1; ++i) deep = Len(5, Len(1, deep));
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // Messages are matched in full, so rewording an error means changing this table. In 0A 05 0A the
  // length promises five bytes and one follows; in 0A 02 12 80 the last byte announces a
  // continuation that never comes. A declared field with the wrong wire type fails, unlike an
  // unknown field, which is skipped.
  const std::vector<Case> cases = {
      {"trace id of 8 bytes", in_span(Len(1, kSpanId)), "invalid length 8 for TraceId: want 16 bytes"},
      {"span id of 16 bytes", in_span(Len(2, kTraceId)), "invalid length 16 for SpanId: want 8 bytes"},
      {"parent id of 3 bytes", in_span(Len(4, "abc")), "invalid length 3 for ParentSpanId: want 8 bytes"},
      {"link trace id of 1 byte", in_span(Len(13, Len(1, "a"))), "invalid length 1 for TraceId: want 16 bytes"},
      {"length past the end", Hex("0A 05 0A"), "unexpected EOF"},
      {"truncated varint", Hex("0A 02 12 80"), "unexpected EOF"},
      {"start time as a varint", in_span(Var(7, 1)), "proto: wrong wireType = 0 for field StartTimeUnixNano"},
      {"flags as a varint", in_span(Var(16, 1)), "proto: wrong wireType = 0 for field Flags"},
      {"resource spans as a varint", Var(1, 1), "proto: wrong wireType = 0 for field ResourceSpans"},
      {"values nested too deep", in_span(Len(9, Len(1, "k") + Len(2, deep))),
       "attribute values nest deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Decode(c.bytes);
    ASSERT_FALSE(req.has_value()) << ToHex(c.bytes);
    EXPECT_EQ(req.error().Message(), c.error);
  }
}

TEST(OTLPTraceTest, EncoderLeavesDefaultsOutAndWritesOneofZeros) {
  Span s;
  EXPECT_EQ(s.Size(), 0u);
  // The member's presence is what selects the kind, so zero values must be written here; left out,
  // they would decode as an empty value.
  EXPECT_EQ(ToHex(Encode(AnyValue::String(""))), "0A 00");
  EXPECT_EQ(ToHex(Encode(AnyValue::Bool(false))), "10 00");
  EXPECT_EQ(ToHex(Encode(AnyValue::Int(0))), "18 00");
  ExportTraceServiceResponse ok;
  EXPECT_EQ(ok.Marshal(), "");
  ExportTraceServiceResponse partial{true, 2, "no"};
  // 0A 06 opens the partial success message with six bytes: 08 02 is the rejected count, and 12 02
  // 6E 6F is the text "no".
  EXPECT_EQ(ToHex(partial.Marshal()), "0A 06 08 02 12 02 6E 6F");
  // The span below only borrows these bytes, so they need a named owner.
  const std::string bytes = partial.Marshal();
  ExportTraceServiceResponse back;
  ASSERT_FALSE(back.Unmarshal(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  EXPECT_TRUE(back.has_partial_success);
  EXPECT_EQ(back.rejected_spans, 2);
  EXPECT_EQ(back.error_message, "no");
}

}  // namespace
}  // namespace quorv::wire::otlp

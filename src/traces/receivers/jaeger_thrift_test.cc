/*
 * Checks the path from a Jaeger agent datagram to OTLP spans in two halves that meet at Batch. The
 * JaegerThriftTest cases feed bytes, written as hex or produced by EncodeEmitBatch, to
 * DecodeEmitBatch and look at the decoded fields or the error text. The JaegerTranslateTest cases
 * build a Batch by hand and pass it through AppendBatch, so they do not depend on the decoder.
 */
#include "traces/receivers/jaeger_thrift.h"

#include <gtest/gtest.h>

#include "traces/receivers/attributes.h"
#include "traces/receivers/jaeger_translate.h"
#include "wire/testing/hex.h"

namespace quorv::traces::receivers::jaeger {
namespace {

namespace otlp = wire::otlp;
using wire::testing::Hex;

// Views the string's bytes as the uint8_t span the decoder takes, without copying them. The Batch
// holds its text in std::string members, so a caller may pass a temporary string and keep the
// result.
Result<Batch> Decode(const std::string& bytes) {
  return DecodeEmitBatch(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The agent's packet as a client writes it: one process with a tag, one span with a tag.
const std::string kPacket =
    Hex("82 81 00 09 65 6d 69 74 42 61 74 63 68"          // ONEWAY, seq 0, "emitBatch"
        "1C"                                              // args.1 batch
        "  1C 18 03 73 76 63"                             // Batch.1 process, Process.1 serviceName "svc"
        "     19 1C 18 02 69 70 15 00 18 03 31 2E 32 00"  // Process.2 tags [{ip, STRING, "1.2"}]
        "  00"
        "  19 1C"                       // Batch.2 spans, one struct
        "     16 02 16 00 16 04 16 00"  // traceIdLow 1, traceIdHigh 0, spanId 2, parentSpanId 0
        "     18 02 6F 70"              // operationName "op"
        "     25 02"                    // flags = 1 (delta 2: references absent)
        "     16 C8 01 16 14"           // startTime 100, duration 10
        "     19 1C 18 09 73 70 61 6E 2E 6B 69 6E 64 15 00 18 06 73 65 72 76 65 72 00"  // tags [span.kind=server]
        "  00"
        "  06 06 03"  // Batch.3 seqNo = -2, in the long header form
        "  00"
        "00");

// Integers in the packet are zigzag varints, so a value v >= 0 is written as 2v: start time 100
// becomes 200, the bytes C8 01, and the negative sequence number -2 becomes 3. A short field
// header holds the distance from the previous field id in its upper four bits, which is why flags
// has delta 2 when no references are written.
TEST(JaegerThriftTest, DecodesTheAgentPacket) {
  auto b = Decode(kPacket);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  ASSERT_TRUE(b->process.has_value());
  EXPECT_EQ(b->process->service_name, "svc");
  ASSERT_EQ(b->process->tags.size(), 1u);
  EXPECT_EQ(b->process->tags[0].key, "ip");
  EXPECT_EQ(b->process->tags[0].v_str, "1.2");
  ASSERT_EQ(b->spans.size(), 1u);
  const Span& s = b->spans[0];
  EXPECT_EQ(s.trace_id_low, 1);
  EXPECT_EQ(s.span_id, 2);
  EXPECT_EQ(s.operation_name, "op");
  EXPECT_EQ(s.flags, 1);
  EXPECT_EQ(s.start_time, 100);
  EXPECT_EQ(s.duration, 10);
  ASSERT_EQ(s.tags.size(), 1u);
  EXPECT_EQ(s.tags[0].v_str, "server");
  EXPECT_EQ(b->seq_no, -2);
}

// The first half proves that skipping consumes exactly the bytes of each unknown value: one too
// many or too few would misplace the batch header that follows. The batch is field 1 and comes
// after field 18, so the step back cannot be written as a delta and needs the long header form.
TEST(JaegerThriftTest, AcceptsCallsSkipsUnknownFieldsAndRoundTrips) {
  // A CALL instead of ONEWAY, and unknown fields of every type before the batch: all skipped.
  const std::string packet =
      Hex("82 21 05 09 65 6d 69 74 42 61 74 63 68"
          "25 02"                       // args.2 i32
          "08 1C 01 2A"                 // args.14 binary "*", in the long header form
          "17 00 00 00 00 00 00 F0 3F"  // args.15 double
          "1A 22 01 02"                 // args.16 set of two bools
          "1B 01 55 02 04"              // args.17 map of one i32 to i32
          "1C 00"                       // args.18 empty struct
          "0C 02 29 1C 00 00"           // args.1 batch in the long header form: spans of one empty struct
          "00");
  auto b = Decode(packet);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_FALSE(b->process.has_value());
  EXPECT_EQ(b->spans.size(), 1u);

  Batch batch;
  batch.process = Process{"svc", {Tag{"k", TagType::kLong, {}, {}, {}, -5, {}}}};
  Span s;
  s.trace_id_low = -1;  // every bit set: ids are unsigned in meaning
  s.trace_id_high = 7;
  s.span_id = 9;
  s.references = {SpanRef{SpanRefType::kFollowsFrom, 1, 2, 3}};
  s.tags = {Tag{"b", TagType::kBool, {}, {}, false, {}, {}}, Tag{"d", TagType::kDouble, {}, 2.5, {}, {}, {}}};
  s.logs = {Log{5, {Tag{"event", TagType::kString, "x", {}, {}, {}, {}}}}};
  // A compact list header has room for counts up to 14; a longer list writes its count as a varint
  // after the header, and 20 takes that branch.
  for (int i = 0; i < 20; ++i) batch.spans.push_back(s);  // a list of more than 14 elements
  auto back = Decode(EncodeEmitBatch(batch, 7));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_EQ(back->spans.size(), 20u);
  EXPECT_EQ(back->process->tags[0].v_long, -5);
  const Span& r = back->spans[19];
  EXPECT_EQ(r.trace_id_low, -1);
  EXPECT_EQ(r.trace_id_high, 7);
  EXPECT_EQ(r.references[0].ref_type, SpanRefType::kFollowsFrom);
  EXPECT_EQ(r.references[0].span_id, 3);
  // A false that was sent must come back as a held false, not as an empty optional.
  EXPECT_EQ(r.tags[0].v_bool, false);
  EXPECT_EQ(r.tags[1].v_double, 2.5);
  EXPECT_EQ(r.logs[0].fields[0].v_str, "x");
}

// Each entry breaks one rule of the message and names the text that must appear in the error. The
// oversized lengths claim far more than the packet holds: the string says 127 bytes with one left,
// and the decoder has to report the end of the datagram.
TEST(JaegerThriftTest, MalformedPacketsFail) {
  std::string deep = Hex("82 81 00 09 65 6d 69 74 42 61 74 63 68");
  // With kMaxNesting at 64 this writes 66 struct headers and no end for any of them, so the depth
  // check has to fire before the decoder runs out of bytes.
  for (int i = 0; i < kMaxNesting + 2; ++i) deep += Hex("2C");  // args.2 struct, nested again and again
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The first cases follow the order in which a datagram is read: protocol id, version, message
  // type, method name, then the argument struct.
  const Case cases[] = {
      {"empty", "", "unexpected end of datagram"},
      {"binary protocol", Hex("80 01 00 04"), "bad protocol id 0x80"},
      {"version 2", Hex("82 82 00"), "bad version 2"},
      {"a reply", Hex("82 41 00 09 65 6d 69 74 42 61 74 63 68 00"), "message type 2"},
      {"zipkin batches", Hex("82 81 00 0F") + "emitZipkinBatch" + Hex("00"), "unsupported method \"emitZipkinBatch\""},
      {"no batch", Hex("82 81 00 09 65 6d 69 74 42 61 74 63 68 00"), "emitBatch without a batch"},
      {"batch of the wrong type", Hex("82 81 00 09 65 6d 69 74 42 61 74 63 68 15 02 00"),
       "field emitBatch.batch has type 5"},
      {"cut inside a span", kPacket.substr(0, 40), "unexpected end of datagram"},
      {"string longer than the packet", Hex("82 81 00 09 65 6d 69 74 42 61 74 63 68 1C 1C 18 7F 00"),
       "unexpected end of datagram"},
      {"list larger than the packet", Hex("82 81 00 09 65 6d 69 74 42 61 74 63 68 1C 29 FC FF FF FF 0F"),
       "unexpected end of datagram"},
      {"varint of eleven bytes", Hex("82 81 00 09 65 6d 69 74 42 61 74 63 68 26 FF FF FF FF FF FF FF FF FF FF 01"),
       "varint too long"},
      {"unknown type", Hex("82 81 00 09 65 6d 69 74 42 61 74 63 68 2E"), "unknown type 14"},
      {"spans of strings", Hex("82 81 00 09 65 6d 69 74 42 61 74 63 68 1C 29 18 00"),
       "elements of Batch.spans have type 8"},
      {"nesting", deep, "nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Decode(c.bytes);
    // ASSERT leaves the whole test, so a case that decodes without an error ends the run here;
    // error() may only be read once this has held.
    ASSERT_FALSE(b.has_value());
    EXPECT_NE(b.error().Message().find(c.error), std::string::npos) << b.error().Message();
  }
}

Tag Str(std::string k, std::string v) { return Tag{std::move(k), TagType::kString, std::move(v), {}, {}, {}, {}}; }
Tag Bool(std::string k, bool v) { return Tag{std::move(k), TagType::kBool, {}, {}, v, {}, {}}; }
Tag Long(std::string k, int64_t v) { return Tag{std::move(k), TagType::kLong, {}, {}, {}, v, {}}; }

// Appends to a fresh request, so whatever the result holds came from this one batch. The batch is
// taken by value and moved on, because AppendBatch moves strings out of it.
otlp::ExportTraceServiceRequest Translate(Batch b) {
  otlp::ExportTraceServiceRequest td;
  AppendBatch(std::move(b), td);
  return td;
}

// One process and one full span run through the plain mappings. The attributes are compared as
// ordered lists, so the expected order is part of the test: pid was sent as 4 and then 5, and the
// later value stands in the place of the first.
TEST(JaegerTranslateTest, ResourceAndSpanFields) {
  Batch b;
  b.process = Process{"svc",
                      {Str("hostname", "h1"), Str("jaeger.version", "Go-2.30.0"), Long("pid", 4), Long("pid", 5),
                       Tag{"bin", TagType::kBinary, {}, {}, {}, {}, std::string("\x01", 1)},
                       Tag{"odd", static_cast<TagType>(9), {}, {}, {}, {}, {}}}};
  Span s;
  s.trace_id_high = 0x0102030405060708;
  s.trace_id_low = -1;
  s.span_id = 0x1112131415161718;
  s.operation_name = "op";
  s.flags = 3;
  s.start_time = 1'000'000;
  s.duration = 250;
  s.tags = {Str("span.kind", "client"), Str("w3c.tracestate", "a=b"), Long("n", 1)};
  s.logs = {Log{7, {Str("event", "retry"), Long("attempt", 2)}}, Log{8, {Long("event", 1)}}};
  b.spans = {s, Span{}};  // the second, entirely zero, is skipped

  auto td = Translate(std::move(b));
  ASSERT_EQ(td.resource_spans.size(), 1u);
  const auto& rs = td.resource_spans[0];
  const otlp::Attributes want_res = {
      {"service.name", otlp::AnyValue::String("svc")},
      {"host.name", otlp::AnyValue::String("h1")},
      {"pid", otlp::AnyValue::Int(5)},
      {"bin", otlp::AnyValue::Bytes(std::string("\x01", 1))},
      {"odd", otlp::AnyValue::String("<Unknown Jaeger TagType \"9\">")},
      {"opencensus.exporterversion", otlp::AnyValue::String("Jaeger-Go-2.30.0")},
  };
  EXPECT_EQ(rs.resource.attributes, want_res);
  ASSERT_EQ(rs.scope_spans.size(), 1u);
  EXPECT_EQ(rs.scope_spans[0].scope, otlp::InstrumentationScope{});
  ASSERT_EQ(rs.scope_spans[0].spans.size(), 1u);
  const otlp::Span& o = rs.scope_spans[0].spans[0];
  // The high half comes first and each half is written with its most significant byte first; a low
  // half of -1 gives eight ff bytes.
  EXPECT_EQ(HexID(o.trace_id), "0102030405060708ffffffffffffffff");
  EXPECT_EQ(HexID(o.span_id), "1112131415161718");
  EXPECT_TRUE(otlp::IsZero(o.parent_span_id));
  EXPECT_EQ(o.name, "op");
  EXPECT_EQ(o.flags, 1u);
  EXPECT_EQ(o.kind, otlp::SpanKind::kClient);
  // Microseconds times 1000: the start 1,000,000 becomes 1,000,000,000, and the duration 250 adds
  // 250,000 to give the end.
  EXPECT_EQ(o.start_time_unix_nano, 1'000'000'000u);
  EXPECT_EQ(o.end_time_unix_nano, 1'000'250'000u);
  // The Thrift path leaves the trace state among the attributes.
  EXPECT_EQ(o.attributes,
            (otlp::Attributes{{"w3c.tracestate", otlp::AnyValue::String("a=b")}, {"n", otlp::AnyValue::Int(1)}}));
  ASSERT_EQ(o.events.size(), 2u);
  EXPECT_EQ(o.events[0].name, "retry");
  EXPECT_EQ(o.events[0].time_unix_nano, 7000u);
  EXPECT_EQ(o.events[0].attributes, (otlp::Attributes{{"attempt", otlp::AnyValue::Int(2)}}));
  EXPECT_EQ(o.events[1].name, "");  // a non-string event field stays an attribute
  EXPECT_EQ(o.events[1].attributes.size(), 1u);

  // A batch with neither process nor spans adds nothing, whereas a process with an empty name
  // still yields a resource entry, only without attributes.
  EXPECT_TRUE(Translate(Batch{}).resource_spans.empty());
  Batch only_process;
  only_process.process = Process{"", {}};
  auto one = Translate(std::move(only_process));
  ASSERT_EQ(one.resource_spans.size(), 1u);
  EXPECT_TRUE(one.resource_spans[0].resource.attributes.empty());
}

// hostname is renamed only when host.name is absent; renaming it here would leave two attributes
// with the same key.
TEST(JaegerTranslateTest, HostNameWinsOverHostname) {
  Batch b;
  b.process = Process{"", {Str("hostname", "a"), Str("host.name", "b")}};
  auto td = Translate(std::move(b));
  EXPECT_EQ(td.resource_spans[0].resource.attributes,
            (otlp::Attributes{{"hostname", otlp::AnyValue::String("a")}, {"host.name", otlp::AnyValue::String("b")}}));
}

// The status is taken from the first source that applies: a true boolean error tag, then
// otel.status_code, then http.status_code. keys_left checks the other effect, namely which tags
// are used up and which remain as attributes.
TEST(JaegerTranslateTest, Status) {
  struct Case {
    const char* name;
    std::vector<Tag> tags;
    otlp::StatusCode code;
    std::string message;
    std::vector<std::string> keys_left;
  };
  const std::vector<Case> cases = {
      {"error true",
       {Bool("error", true), Str("otel.status_description", "d"), Str("http.status_message", "m")},
       otlp::StatusCode::kError,
       "d",
       {"http.status_message"}},
      {"error true, message from http",
       {Bool("error", true), Str("http.status_message", "m")},
       otlp::StatusCode::kError,
       "m",
       {"http.status_message"}},
      {"error false stays an attribute", {Bool("error", false)}, otlp::StatusCode::kUnset, "", {"error"}},
      {"error as a string stays an attribute", {Str("error", "true")}, otlp::StatusCode::kUnset, "", {"error"}},
      {"error wins over the status code, which is removed",
       {Bool("error", true), Str("otel.status_code", "OK")},
       otlp::StatusCode::kError,
       "",
       {}},
      {"status code ok in any case",
       {Str("otel.status_code", "ok"), Str("otel.status_description", "fine")},
       otlp::StatusCode::kOk,
       "fine",
       {}},
      {"status code error", {Str("otel.status_code", "ERROR")}, otlp::StatusCode::kError, "", {}},
      {"other status code: unset, and http is not consulted",
       {Str("otel.status_code", "maybe"), Long("http.status_code", 500)},
       otlp::StatusCode::kUnset,
       "",
       {"http.status_code"}},
      {"http 500",
       {Long("http.status_code", 500), Str("http.status_message", "oops")},
       otlp::StatusCode::kError,
       "oops",
       {"http.status_code", "http.status_message"}},
      {"http 404 on a client",
       {Str("span.kind", "client"), Str("http.status_code", "404")},
       otlp::StatusCode::kError,
       "",
       {"http.status_code"}},
      {"http 404 on a server",
       {Str("span.kind", "server"), Long("http.status_code", 404)},
       otlp::StatusCode::kUnset,
       "",
       {"http.status_code"}},
      {"http 399", {Long("http.status_code", 399)}, otlp::StatusCode::kError, "", {"http.status_code"}},
      {"http 200", {Long("http.status_code", 200)}, otlp::StatusCode::kUnset, "", {"http.status_code"}},
      {"http code not a number", {Str("http.status_code", "abc")}, otlp::StatusCode::kUnset, "", {"http.status_code"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b;
    Span s;
    s.span_id = 1;
    s.trace_id_low = 1;
    s.tags = c.tags;
    b.spans = {s};
    auto td = Translate(std::move(b));
    const otlp::Span& o = td.resource_spans.at(0).scope_spans.at(0).spans.at(0);
    EXPECT_EQ(o.status.code, c.code);
    EXPECT_EQ(o.status.message, c.message);
    std::vector<std::string> keys;
    for (const auto& kv : o.attributes) keys.push_back(kv.key);
    EXPECT_EQ(keys, c.keys_left);
  }
}

// The span lies in trace 1 with span id 2. A reference counts as a possible parent only if it is
// in that trace, so the one to span 50 in trace 99 is a link in each case that has it.
TEST(JaegerTranslateTest, ParentAndLinksFromReferences) {
  const SpanRef child_other_trace{SpanRefType::kChildOf, 99, 0, 50};
  const SpanRef follows{SpanRefType::kFollowsFrom, 1, 0, 60};
  const SpanRef child{SpanRefType::kChildOf, 1, 0, 70};
  struct Case {
    const char* name;
    int64_t parent;
    std::vector<SpanRef> refs;
    uint64_t want_parent;
    std::vector<uint64_t> want_links;
  };
  // In the second case CHILD_OF 70 wins although FOLLOWS_FROM 60 is listed earlier, and 70 is then
  // dropped from the links. In the third the FOLLOWS_FROM becomes the parent and yet stays a link.
  const std::vector<Case> cases = {
      {"own parent field; its CHILD_OF reference is not a link", 70, {follows, child}, 70, {60}},
      {"CHILD_OF of the same trace before FOLLOWS_FROM", 0, {child_other_trace, follows, child}, 70, {50, 60}},
      {"FOLLOWS_FROM alone gives the parent and stays a link", 0, {child_other_trace, follows}, 60, {50, 60}},
      {"no reference of the same trace", 0, {child_other_trace}, 0, {50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b;
    Span s;
    s.trace_id_low = 1;
    s.span_id = 2;
    s.parent_span_id = c.parent;
    s.references = c.refs;
    b.spans = {s};
    auto td = Translate(std::move(b));
    const otlp::Span& o = td.resource_spans.at(0).scope_spans.at(0).spans.at(0);
    EXPECT_EQ(o.parent_span_id, c.want_parent ? SpanIDFromUint64(c.want_parent) : otlp::SpanID{});
    std::vector<uint64_t> links;
    for (const auto& l : o.links) {
      uint64_t id = 0;
      // Folds the eight bytes back into a number, most significant first, so links can be compared
      // with the ids of the table.
      for (uint8_t x : l.span_id) id = id << 8 | x;
      links.push_back(id);
      const auto* rt = FindAttr(l.attributes, "opentracing.ref_type");
      ASSERT_NE(rt, nullptr);
      EXPECT_EQ(rt->string_value, id == 60 ? "follows_from" : "child_of");
    }
    EXPECT_EQ(links, c.want_links);
  }
}

}  // namespace
}  // namespace quorv::traces::receivers::jaeger

/*
 * Checks the Zipkin path in three stages: decoding bodies into spans, converting spans into the
 * OTLP form, and answering a request. The decoding tests feed JSON text and hex-written protobuf
 * bytes, and use EncodeProto for a round trip. The conversion tests build spans with MakeSpan and
 * compare what ToTraces returns. The last test calls ServeZipkin directly with a
 * RecordingConsumer, so no listener is opened.
 */
#include <gtest/gtest.h>

#include "base/bytes/testing/deflate.h"
#include "traces/receivers/attributes.h"
#include "traces/receivers/testing/recording_consumer.h"
#include "traces/receivers/zipkin_model.h"
#include "traces/receivers/zipkin_receiver.h"
#include "wire/testing/hex.h"

namespace quorv::traces::receivers::zipkin {
namespace {

namespace otlp = wire::otlp;
using wire::testing::Hex;

// One server span with both endpoints, an annotation and two tags. The serving test reuses it as a
// valid body.
const char* kSheetBody = R"([{"traceId":"5af7183fb1d4cf5f","id":"352bff9a74ca9ad2","parentId":"6b221d5bc9e6496c",
  "name":"get /api","kind":"SERVER","timestamp":1556604172355737,"duration":1431,
  "localEndpoint":{"serviceName":"backend","ipv4":"192.168.99.1","port":3306},
  "remoteEndpoint":{"serviceName":"frontend","ipv4":"172.19.0.2","port":58648},
  "annotations":[{"timestamp":1556604172355800,"value":"ws"}],
  "tags":{"http.method":"GET","http.path":"/api"}}])";

TEST(ZipkinDecodeTest, JSONSpan) {
  auto spans = DecodeJSON(kSheetBody);
  ASSERT_TRUE(spans.has_value()) << spans.error().Message();
  ASSERT_EQ(spans->size(), 1u);
  const Span& s = (*spans)[0];
  // The body's id has 16 digits, so it fills the low half and the high half is zero.
  EXPECT_EQ(HexID(s.trace_id), "00000000000000005af7183fb1d4cf5f");
  EXPECT_EQ(HexID(s.id), "352bff9a74ca9ad2");
  ASSERT_TRUE(s.parent_id.has_value());
  EXPECT_EQ(HexID(*s.parent_id), "6b221d5bc9e6496c");
  EXPECT_EQ(s.kind, Kind::kServer);
  EXPECT_EQ(s.timestamp, 1556604172355737u);
  EXPECT_EQ(s.duration, 1431u);
  EXPECT_EQ(s.local_endpoint->service_name, "backend");
  EXPECT_EQ(s.local_endpoint->port, 3306);
  EXPECT_EQ(s.remote_endpoint->ipv4, "172.19.0.2");
  EXPECT_EQ(s.annotations.at(0).value, "ws");
  EXPECT_EQ(s.tags.size(), 2u);

  // The same span through the protobuf codec.
  const std::string proto = EncodeProto(*spans);
  // EncodeProto writes this trace id as 8 bytes, since its high half is zero, so the comparison
  // below also covers putting a short id back in place.
  auto back = DecodeProto(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(proto.data()), proto.size()));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  const Span& p = (*back)[0];
  EXPECT_EQ(p.trace_id, s.trace_id);
  EXPECT_EQ(p.id, s.id);
  EXPECT_EQ(p.parent_id, s.parent_id);
  EXPECT_EQ(p.kind, s.kind);
  EXPECT_EQ(p.timestamp, s.timestamp);
  EXPECT_EQ(p.duration, s.duration);
  // The address went from text to 4 bytes and back, through IPBytes and IPText.
  EXPECT_EQ(p.local_endpoint->ipv4, "192.168.99.1");
  EXPECT_EQ(p.remote_endpoint->service_name, "frontend");
  EXPECT_EQ(p.tags, s.tags);
}

TEST(ZipkinDecodeTest, IdentifierForms) {
  struct Case {
    const char* trace_id;
    const char* want;
  };
  // One digit, exactly 16, exactly 32, and 29, where the high part has 13 digits and is padded
  // with three zeros.
  const Case cases[] = {
      {"1", "00000000000000000000000000000001"},
      {"5af7183fb1d4cf5f", "00000000000000005af7183fb1d4cf5f"},
      {"463ac35c9f6413ad48485a3953bb6124", "463ac35c9f6413ad48485a3953bb6124"},
      {"ac35c9f6413ad48485a3953bb6124", "000ac35c9f6413ad48485a3953bb6124"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace_id);
    // Doubled braces are fmt's escape for a literal brace. The span id "a" is a single digit, so
    // each case also checks that a short span id is padded to 16.
    auto spans = DecodeJSON(fmt::format(R"([{{"traceId":"{}","id":"a"}}])", c.trace_id));
    ASSERT_TRUE(spans.has_value()) << spans.error().Message();
    EXPECT_EQ(HexID((*spans)[0].trace_id), c.want);
    EXPECT_EQ(HexID((*spans)[0].id), "000000000000000a");
  }
}

TEST(ZipkinDecodeTest, MalformedBodies) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The cases go from the document to its fields: broken JSON, an object in place of the array,
  // missing and all-zero ids, an id of 17 digits, then values of the wrong type or range. Each
  // needs only part of the message to match.
  const Case json[] = {
      {"{", "invalid JSON"},
      {R"({"traceId":"1"})", "must be a JSON array"},
      {R"([{"id":"1"}])", "without a valid traceId"},
      {R"([{"traceId":"0","id":"1"}])", "without a valid traceId"},
      {R"([{"traceId":"1","id":"0000000000000000"}])", "without a valid id"},
      {R"([{"traceId":"1","id":"12345678901234567"}])", "invalid id"},
      {R"([{"traceId":"xyz","id":"1"}])", "invalid traceId"},
      {R"([{"traceId":"1","id":"1","timestamp":-5}])", "timestamp must be a non-negative integer"},
      {R"([{"traceId":"1","id":"1","tags":{"n":1}}])", "tags.n must be a string"},
      {R"([{"traceId":"1","id":"1","localEndpoint":{"port":70000}}])", "port must be a port number"},
  };
  for (const auto& c : json) {
    SCOPED_TRACE(c.body);
    auto spans = DecodeJSON(c.body);
    ASSERT_FALSE(spans.has_value());
    EXPECT_NE(spans.error().Message().find(c.error), std::string::npos) << spans.error().Message();
  }
  // In the first body, 0A 04 opens a span of 4 bytes and 0A 02 a trace id of 2, a length ProtoID
  // refuses. The second holds a valid 8-byte trace id and no span id. The third announces 5 bytes
  // but only 2 follow.
  const Case proto[] = {
      {"0A 04 0A 02 01 02", "invalid TraceId of 2 bytes"},
      {"0A 0A 0A 08 00 00 00 00 00 00 00 01", "without a valid id"},
      {"0A 05 0A 08", "unexpected EOF"},
  };
  for (const auto& c : proto) {
    SCOPED_TRACE(c.error);
    const std::string b = Hex(c.body);
    auto spans = DecodeProto(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    ASSERT_FALSE(spans.has_value());
    EXPECT_NE(spans.error().Message().find(c.error), std::string::npos) << spans.error().Message();
  }
}

// Both ids are non-zero as long as id is. The start of 10 and duration of 5 microseconds are what
// the nanosecond checks below build on. An empty service leaves local_endpoint unset, which is not
// the same as an endpoint with an empty name.
Span MakeSpan(std::string service, std::vector<std::pair<std::string, std::string>> tags, uint8_t id = 1) {
  Span s;
  s.trace_id[15] = 9;
  s.id[7] = id;
  s.name = "op";
  s.timestamp = 10;
  s.duration = 5;
  if (!service.empty()) s.local_endpoint = Endpoint{std::move(service), "", "", 0};
  s.tags = std::move(tags);
  return s;
}

// Returns a reference into td, so the caller has to keep the request in a variable. at() throws
// when a level is empty, which fails the test instead of reading past the end.
const otlp::Span& Only(const otlp::ExportTraceServiceRequest& td) {
  return td.resource_spans.at(0).scope_spans.at(0).spans.at(0);
}

// The input order is b, a, b, a and no service, while the expected order is no service, a, b, so
// the result must not depend on which span comes first.
TEST(ZipkinTranslateTest, GroupsByServiceAndLibraryAndMovesResourceTags) {
  std::vector<Span> spans = {
      MakeSpan("b", {{"otel.library.name", "lib2"}}, 1),
      MakeSpan("a", {{"host.name", "h"}, {"otel.library.name", "lib1"}, {"otel.library.version", "1.0"}}, 2),
      MakeSpan("b", {{"otel.library.name", "lib1"}}, 3),
      MakeSpan("a", {{"host.name", "other"}, {"otel.library.name", "lib1"}, {"k", "v"}}, 4),
      MakeSpan("", {}, 5),
  };
  auto td = ToTraces(std::move(spans), false);
  ASSERT_EQ(td.resource_spans.size(), 3u);
  // Without a service: a resource without service.name, sorted first.
  EXPECT_TRUE(td.resource_spans[0].resource.attributes.empty());
  const auto& a = td.resource_spans[1];
  // Both spans of "a" carry host.name, with "h" first and "other" second; the first one is
  // expected to stay on the resource.
  EXPECT_EQ(a.resource.attributes, (otlp::Attributes{{"service.name", otlp::AnyValue::String("a")},
                                                     {"host.name", otlp::AnyValue::String("h")}}));
  ASSERT_EQ(a.scope_spans.size(), 1u);
  EXPECT_EQ(a.scope_spans[0].scope.name, "lib1");
  // Only the first of the two lib1 spans names a version, yet both are expected in this one scope.
  EXPECT_EQ(a.scope_spans[0].scope.version, "1.0");
  ASSERT_EQ(a.scope_spans[0].spans.size(), 2u);
  // The library and host.name tags have moved to the scope and the resource, so nothing is left on
  // this span, and only k on the next.
  EXPECT_TRUE(a.scope_spans[0].spans[0].attributes.empty());
  EXPECT_EQ(a.scope_spans[0].spans[1].attributes, (otlp::Attributes{{"k", otlp::AnyValue::String("v")}}));
  const auto& b = td.resource_spans[2];
  ASSERT_EQ(b.scope_spans.size(), 2u);
  EXPECT_EQ(b.scope_spans[0].scope.name, "lib1");
  // Span 1 came first, but its library is lib2; span 3 with lib1 is expected ahead of it.
  EXPECT_EQ(b.scope_spans[0].spans.at(0).span_id[7], 3);
  EXPECT_EQ(b.scope_spans[1].scope.name, "lib2");
}

TEST(ZipkinTranslateTest, SpanFields) {
  Span s = MakeSpan("svc", {{"w3c.tracestate", "k=v"}, {"n", "42"}, {"f", "1.5"}, {"t", "true"}});
  s.parent_id = otlp::SpanID{0, 0, 0, 0, 0, 0, 0, 7};
  s.kind = Kind::kClient;
  s.local_endpoint->ipv6 = "::1";
  s.local_endpoint->port = 80;
  s.remote_endpoint = Endpoint{"peer", "10.0.0.1", "", 0};
  // The second annotation packs an event into its text as name, JSON attributes and dropped count,
  // separated by bars. The first has no bars and is expected to become just a name.
  s.annotations = {{20, "plain"}, {30, R"(retry|{"attempt":2,"why":"x"}|3)"}};
  auto td = ToTraces({s}, false);
  const otlp::Span& o = Only(td);
  EXPECT_EQ(o.trace_state, "k=v");
  EXPECT_EQ(o.kind, otlp::SpanKind::kClient);
  EXPECT_EQ(o.parent_span_id[7], 7);
  // Zipkin counts microseconds and OTLP nanoseconds: 10 becomes 10'000, and the end is (10 + 5) *
  // 1000 = 15'000.
  EXPECT_EQ(o.start_time_unix_nano, 10'000u);
  EXPECT_EQ(o.end_time_unix_nano, 15'000u);
  // With parsing off, "42", "1.5" and "true" stay strings, while the port is an integer because it
  // never was a tag. The tracestate tag is gone, and the peer's port of 0 gives no attribute.
  const otlp::Attributes want = {
      {"n", otlp::AnyValue::String("42")},
      {"f", otlp::AnyValue::String("1.5")},
      {"t", otlp::AnyValue::String("true")},
      {"net.host.ip", otlp::AnyValue::String("::1")},
      {"net.host.port", otlp::AnyValue::Int(80)},
      {"peer.service", otlp::AnyValue::String("peer")},
      {"net.peer.ip", otlp::AnyValue::String("10.0.0.1")},
  };
  EXPECT_EQ(o.attributes, want);
  ASSERT_EQ(o.events.size(), 2u);
  EXPECT_EQ(o.events[0].name, "plain");
  EXPECT_EQ(o.events[0].time_unix_nano, 20'000u);
  EXPECT_EQ(o.events[1].name, "retry");
  // The number inside the event's JSON is expected as an integer even though parse_string_tags is
  // false, since that switch is about tag values.
  EXPECT_EQ(o.events[1].attributes,
            (otlp::Attributes{{"attempt", otlp::AnyValue::Int(2)}, {"why", otlp::AnyValue::String("x")}}));
  EXPECT_EQ(o.events[1].dropped_attributes_count, 3u);

  // Typed tags on request; a parent equal to the span itself is no parent; no timestamp is flagged.
  Span t = MakeSpan("svc", {{"n", "42"}, {"f", "1.5"}, {"t", "true"}, {"s", "12ab"}});
  t.parent_id = t.id;
  t.timestamp = 0;
  auto typed = ToTraces({t}, true);
  const otlp::Span& p = Only(typed);
  EXPECT_TRUE(otlp::IsZero(p.parent_span_id));
  EXPECT_EQ(p.start_time_unix_nano, 0u);
  // With a timestamp of 0 the end is just the duration, 5 * 1000.
  EXPECT_EQ(p.end_time_unix_nano, 5'000u);
  // "12ab" only starts like a number, so it has to stay a string. The last entry is the flag for
  // the missing start time.
  const otlp::Attributes want_typed = {
      {"n", otlp::AnyValue::Int(42)},
      {"f", otlp::AnyValue::Double(1.5)},
      {"t", otlp::AnyValue::Bool(true)},
      {"s", otlp::AnyValue::String("12ab")},
      {"otel.zipkin.absentField.startTime", otlp::AnyValue::Bool(true)},
  };
  EXPECT_EQ(p.attributes, want_typed);
}

TEST(ZipkinTranslateTest, KindStatusAndLinks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> tags;
    otlp::SpanKind kind;
    otlp::StatusCode code;
    std::string message;
    std::vector<std::string> keys_left;
  };
  // The tags that set kind or status are expected to disappear from the attributes. The exception
  // is the last case: "timeout" says more than true, so the error tag stays, and it also turns the
  // status from Ok to error.
  const std::vector<Case> cases = {
      {"span.kind internal", {{"span.kind", "internal"}}, otlp::SpanKind::kInternal, otlp::StatusCode::kUnset, "", {}},
      {"span.kind other", {{"span.kind", "weird"}}, otlp::SpanKind::kUnspecified, otlp::StatusCode::kUnset, "", {}},
      {"status ok",
       {{"otel.status_code", "STATUS_CODE_OK"}},
       otlp::SpanKind::kUnspecified,
       otlp::StatusCode::kOk,
       "",
       {}},
      {"status Error with description",
       {{"otel.status_code", "Error"}, {"otel.status_description", "boom"}},
       otlp::SpanKind::kUnspecified,
       otlp::StatusCode::kError,
       "boom",
       {}},
      {"upper case OK is unset",
       {{"otel.status_code", "OK"}},
       otlp::SpanKind::kUnspecified,
       otlp::StatusCode::kUnset,
       "",
       {}},
      {"error true is removed", {{"error", "true"}}, otlp::SpanKind::kUnspecified, otlp::StatusCode::kError, "", {}},
      {"descriptive error stays",
       {{"otel.status_code", "Ok"}, {"error", "timeout"}},
       otlp::SpanKind::kUnspecified,
       otlp::StatusCode::kError,
       "",
       {"error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto td = ToTraces({MakeSpan("svc", c.tags)}, false);
    const otlp::Span& o = Only(td);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.status.code, c.code);
    EXPECT_EQ(o.status.message, c.message);
    std::vector<std::string> keys;
    for (const auto& kv : o.attributes) keys.push_back(kv.key);
    EXPECT_EQ(keys, c.keys_left);
  }

  // A link tag holds trace id, span id, trace state, JSON attributes and dropped count, separated
  // by bars. Links are numbered from 0 and reading stops at the first gap.
  auto td =
      ToTraces({MakeSpan("svc", {{"otlp.link.0", R"(0102030405060708090a0b0c0d0e0f10|1112131415161718|ts|{"a":"b"}|2)"},
                                 {"otlp.link.1", "garbage"},
                                 {"otlp.link.3", "not read: link 2 is missing"}})},
               false);
  const otlp::Span& o = Only(td);
  ASSERT_EQ(o.links.size(), 1u);
  EXPECT_EQ(HexID(o.links[0].trace_id), "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(HexID(o.links[0].span_id), "1112131415161718");
  EXPECT_EQ(o.links[0].trace_state, "ts");
  EXPECT_EQ(o.links[0].attributes, (otlp::Attributes{{"a", otlp::AnyValue::String("b")}}));
  EXPECT_EQ(o.links[0].dropped_attributes_count, 2u);
  // The unreadable link 1 gives no link and is still removed from the attributes; link 3 lies
  // behind the gap and stays as an ordinary tag.
  ASSERT_EQ(o.attributes.size(), 1u);
  EXPECT_EQ(o.attributes[0].key, "otlp.link.3");
}

TEST(ZipkinServeTest, Answers) {
  const std::string proto = EncodeProto({MakeSpan("svc", {})});
  struct Case {
    const char* name;
    std::string path, content_type, encoding, body;
    // What the consumer returns; a default Error means it accepts.
    Error answer;
    int status;
    std::string resp_body;
    // How many requests the consumer must have seen: 0 when the body is refused before it is
    // called, but 1 for a refusal by the consumer itself, since it records a request before it
    // answers.
    size_t requests;
  };
  // The plain body marked gzip shows the fallback: it does not inflate, so it is decoded as sent.
  // The two refusals differ only in the consumer's error, permanent for 400 and ordinary for 500.
  const std::vector<Case> cases = {
      {"JSON", "/api/v2/spans", "application/json", "", kSheetBody, {}, 202, "", 1},
      {"JSON without a content type on another path", "/", "", "", kSheetBody, {}, 202, "", 1},
      {"protobuf, gzipped",
       "/api/v2/spans",
       "application/x-protobuf",
       "gzip",
       bytes::testing::Deflate(proto, 31),
       {},
       202,
       "",
       1},
      {"zlib", "/api/v2/spans", "", "zlib", bytes::testing::Deflate(kSheetBody, 15), {}, 202, "", 1},
      {"claims gzip but is plain", "/api/v2/spans", "", "gzip", kSheetBody, {}, 202, "", 1},
      {"bad body", "/api/v2/spans", "application/json", "", "[{]", {}, 400, "zipkin: invalid JSON", 0},
      {"v1", "/api/v1/spans", "application/json", "", "[]", {}, 400, "zipkin v1 spans are not supported", 0},
      {"permanent refusal", "/api/v2/spans", "", "", kSheetBody, Permanent(errors::New("no")), 400, "Bad Request", 1},
      {"retryable refusal", "/api/v2/spans", "", "", kSheetBody, errors::New("busy"), 500, "Internal Server Error", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new consumer for each case, so the request count starts at 0.
    testing::RecordingConsumer consumer;
    consumer.Answer(c.answer);
    http::Request req;
    req.method = "POST";
    req.path = c.path;
    if (!c.content_type.empty()) req.headers.Set("Content-Type", c.content_type);
    if (!c.encoding.empty()) req.headers.Set("Content-Encoding", c.encoding);
    req.body = c.body;
    http::Response resp;
    ServeZipkin(consumer, false, 1 << 20, req, resp);
    EXPECT_EQ(resp.status(), c.status);
    // Searches for a part of the body, so an empty resp_body matches whatever was written.
    EXPECT_NE(resp.body().find(c.resp_body), std::string::npos) << resp.body();
    EXPECT_EQ(consumer.requests().size(), c.requests);
  }
}

}  // namespace
}  // namespace quorv::traces::receivers::zipkin

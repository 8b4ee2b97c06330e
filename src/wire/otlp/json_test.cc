/*
 * Checks the JSON decoder and the answer writers against literal bodies. The decoding tests go
 * through Decode, which turns the error of UnmarshalJSON into a Result, and then compare the
 * structs field by field or the error text by fragment. One body covers the usual spelling, one
 * the alternative spellings, and a table covers the refused input.
 */
#include "wire/otlp/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "wire/testing/hex.h"

namespace quorv::wire::otlp {
namespace {

using wire::testing::Hex;

// Starts from a new request, so the checks see just what the body added.
Result<ExportTraceServiceRequest> Decode(std::string_view body) {
  ExportTraceServiceRequest req;
  if (Error e = UnmarshalJSON(body, req)) return Fail(e);
  return req;
}

// The body mixes the permitted forms on purpose: ids in upper and lower case, one time as a string
// and the other as a number, and an unknown member with nested content that must not disturb the
// rest.
TEST(OTLPJSONTest, DecodesTheStandardForm) {
  auto req =
      Decode(R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"svc"}}]},
  "scopeSpans":[{"scope":{"name":"lib","version":"1.0"},"spans":[{
    "traceId":"5B8EFFF798038103D269B633813FC60C","spanId":"eee19b7ec3c1b174",
    "parentSpanId":"eee19b7ec3c1b173","name":"GET /","kind":2,"flags":257,"traceState":"k=v",
    "startTimeUnixNano":"1544712660000000000","endTimeUnixNano":1544712661000000000,
    "attributes":[{"key":"http.status_code","value":{"intValue":"200"}},
                  {"key":"d","value":{"doubleValue":"NaN"}},{"key":"b","value":{"boolValue":true}},
                  {"key":"raw","value":{"bytesValue":"AQI="}},{"key":"e","value":{}},
                  {"key":"arr","value":{"arrayValue":{"values":[{"intValue":-3},{"doubleValue":2.5}]}}},
                  {"key":"kv","value":{"kvlistValue":{"values":[{"key":"in","value":{"stringValue":"x"}}]}}}],
    "droppedAttributesCount":1,
    "events":[{"timeUnixNano":"5","name":"ev","attributes":[],"droppedAttributesCount":2}],
    "links":[{"traceId":"5b8efff798038103d269b633813fc60c","spanId":"0000000000000001","traceState":"t",
              "droppedAttributesCount":3}],
    "status":{"code":2,"message":"bad"},"unknown":{"deep":[1,2]}}]}],"schemaUrl":"u"}]})");
  // ASSERT ends the test on failure, which is needed because the lines below dereference req and a
  // failed Result holds no request.
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  const ResourceSpans& rs = req->resource_spans.at(0);
  EXPECT_EQ(rs.schema_url, "u");
  EXPECT_EQ(rs.resource.attributes, (Attributes{{"service.name", AnyValue::String("svc")}}));
  EXPECT_EQ(rs.scope_spans.at(0).scope.name, "lib");
  const Span& s = rs.scope_spans.at(0).spans.at(0);
  // The body spells this id in upper case, yet the bytes must equal those of the lower-case text.
  EXPECT_EQ(std::string(s.trace_id.begin(), s.trace_id.end()), Hex("5b8efff798038103d269b633813fc60c"));
  EXPECT_EQ(std::string(s.span_id.begin(), s.span_id.end()), Hex("eee19b7ec3c1b174"));
  EXPECT_EQ(std::string(s.parent_span_id.begin(), s.parent_span_id.end()), Hex("eee19b7ec3c1b173"));
  EXPECT_EQ(s.kind, SpanKind::kServer);
  EXPECT_EQ(s.flags, 257u);
  EXPECT_EQ(s.trace_state, "k=v");
  EXPECT_EQ(s.start_time_unix_nano, 1544712660000000000u);
  EXPECT_EQ(s.end_time_unix_nano, 1544712661000000000u);
  ASSERT_EQ(s.attributes.size(), 7u);
  EXPECT_EQ(s.attributes[0].value, AnyValue::Int(200));
  // A NaN compares unequal to itself as a double, so EXPECT_EQ on the number could not pass.
  EXPECT_TRUE(std::isnan(s.attributes[1].value.double_value));
  EXPECT_EQ(s.attributes[2].value, AnyValue::Bool(true));
  // "AQI=" has the digits 0, 16 and 8, in bits 000000 010000 001000, and the first sixteen bits
  // are the bytes 1 and 2.
  EXPECT_EQ(s.attributes[3].value, AnyValue::Bytes("\x01\x02"));
  // An empty value object is accepted as a value of no kind.
  EXPECT_EQ(s.attributes[4].value.kind, AnyValue::Kind::kEmpty);
  EXPECT_EQ(s.attributes[5].value, AnyValue::Array({AnyValue::Int(-3), AnyValue::Double(2.5)}));
  EXPECT_EQ(s.attributes[6].value, AnyValue::Kvlist({{"in", AnyValue::String("x")}}));
  EXPECT_EQ(s.dropped_attributes_count, 1u);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].time_unix_nano, 5u);
  EXPECT_EQ(s.events[0].dropped_attributes_count, 2u);
  ASSERT_EQ(s.links.size(), 1u);
  // Hex pairs are decoded from left to right, so the final "01" of the text lands in the last
  // byte.
  EXPECT_EQ(s.links[0].span_id[7], 1);
  EXPECT_EQ(s.links[0].trace_state, "t");
  EXPECT_EQ(s.status.code, StatusCode::kError);
  EXPECT_EQ(s.status.message, "bad");
}

// Covers the other accepted spellings: snake_case keys, enum names, nulls, and base64 in the
// URL-safe alphabet without padding.
TEST(OTLPJSONTest, AcceptsSchemaNamesEnumNamesAndNulls) {
  auto req = Decode(R"({"resource_spans":[{"resource":null,"scope_spans":[{"spans":[{
    "trace_id":"","span_id":null,"kind":"SPAN_KIND_CONSUMER","start_time_unix_nano":1e3,
    "status":{"code":"STATUS_CODE_OK"},
    "attributes":[{"key":"i","value":{"int_value":7}},{"key":"inf","value":{"double_value":"-Infinity"}},
                  {"key":"b64","value":{"bytes_value":"_w"}}]}]}]}]})");
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  const Span& s = req->resource_spans.at(0).scope_spans.at(0).spans.at(0);
  // The two ids reach zero by different routes: HexId clears the one given as an empty string,
  // while Object skips the null and leaves the default of the other.
  EXPECT_TRUE(IsZero(s.trace_id));
  EXPECT_TRUE(IsZero(s.span_id));
  EXPECT_EQ(s.kind, SpanKind::kConsumer);
  // 1e3 reaches Integer as a double and passes because it has no fraction.
  EXPECT_EQ(s.start_time_unix_nano, 1000u);
  EXPECT_EQ(s.status.code, StatusCode::kOk);
  EXPECT_EQ(s.attributes.at(0).value, AnyValue::Int(7));
  EXPECT_EQ(s.attributes.at(1).value.double_value, -INFINITY);
  EXPECT_EQ(s.attributes.at(2).value, AnyValue::Bytes("\xff"));
}

// The entries hold fragments of the expected message, so the parser's own words after "invalid
// JSON" are left open. Of the numbers, 4294967296 is 2^32, one above what a uint32_t holds, and
// the quoted "-1" fails in the decimal parser, which is why its message does not speak of a range.
TEST(OTLPJSONTest, MalformedBodiesFail) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid JSON"},
      {"[1]", "invalid value for field request: want an object"},
      {R"({"resourceSpans":{}})", "invalid value for field resourceSpans: want an array"},
      {R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"0102"}]}]}]})",
       "invalid length 4 for traceId: want 32 hex digits"},
      {R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"spanId":"zz00000000000000"}]}]}]})", "invalid spanId: not hex"},
      {R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"startTimeUnixNano":"-1"}]}]}]})",
       "invalid value for field startTimeUnixNano: want an integer"},
      {R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"startTimeUnixNano":1.5}]}]}]})",
       "invalid value for field startTimeUnixNano: want an integer"},
      {R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"kind":"SERVER"}]}]}]})",
       "invalid value for field kind: unknown name \"SERVER\""},
      {R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"droppedAttributesCount":4294967296}]}]}]})",
       "invalid value for field droppedAttributesCount: want an integer in range"},
      {R"({"resourceSpans":[{"resource":{"attributes":[{"key":"k","value":{"bytesValue":"!!"}}]}}]})",
       "invalid bytesValue: not base64"},
      {R"({"resourceSpans":[{"resource":{"attributes":[{"key":"k","value":{"stringValue":3}}]}}]})",
       "invalid value for field stringValue: want a string"},
  };
  for (const auto& c : cases) {
    // The cases share their assertions, so the trace is what shows which body failed.
    SCOPED_TRACE(c.body);
    auto req = Decode(c.body);
    ASSERT_FALSE(req.has_value());
    EXPECT_NE(req.error().Message().find(c.error), std::string::npos) << req.error().Message();
  }
}

TEST(OTLPJSONTest, AnswerBodies) {
  EXPECT_EQ(MarshalJSON(ExportTraceServiceResponse{}), "{}");
  EXPECT_EQ(MarshalJSON(ExportTraceServiceResponse{true, 3, "x"}),
            R"({"partialSuccess":{"errorMessage":"x","rejectedSpans":"3"}})");
  EXPECT_EQ(MarshalJSON(RPCStatus{14, "down"}), R"({"code":14,"message":"down"})");
}

}  // namespace
}  // namespace quorv::wire::otlp

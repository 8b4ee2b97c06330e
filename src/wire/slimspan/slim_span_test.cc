/*
 * Pins the slimspan codec from both sides: exact bytes out, decoding rules and error texts in,
 * then text form, reset and equality. Messages pass through Encode, which checks the size and both
 * marshalling calls against each other before a test looks at the bytes. FullSpan supplies the
 * populated span for the comparison with the protobuf runtime and for the reset test. An Error
 * converts to true when it is set, so ASSERT_FALSE around Unmarshal means that decoding succeeded.
 */
#include "wire/slimspan/slim_span.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "wire/enum_string.h"
#include "wire/testing/hex.h"

namespace quorv::wire::slimspan {
namespace {

using testing::Hex;
using testing::ToHex;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function that returns void.
// After a size mismatch the bytes are still returned, so the caller's comparison reports as well.
template <class M>
std::string Encode(const M& m) {
  proto::Buffer b;
  const size_t n = m.MarshalTo(b);
  EXPECT_EQ(n, b.Len());
  EXPECT_EQ(n, m.Size());
  EXPECT_EQ(m.Marshal(), std::string(b.View()));
  return std::string(b.View());
}

SlimSpan FullSpan() {
  SlimSpan s;
  s.trace_id = std::string(16, '\x01');
  s.span_id = std::string(8, '\x02');
  s.parent_span_id = std::string(8, '\x03');
  s.svc = "checkout";
  s.op = "GET /cart";
  s.start_time_nanos = 1700000000123456789;
  s.duration_nanos = 42;
  // A negative value takes the longest varint, ten bytes, because it is sign-extended to 64 bits.
  s.sampling_priority = -1;
  s.status = STATUS_ERROR;
  s.span_kind = SPAN_KIND_SERVER;
  s.tags = {StringTag("http.method", "GET"), BoolTag("error", false), NumericTag("http.status_code", 500)};
  s.process_tags = {StringTag("p", "")};
  s.events.push_back({.timestamp_nanos = 7, .name = "retry", .tags = {NumericTag("n", 1.5)}, .dropped_tags_count = 2});
  s.status_message = "boom\n\"quoted\" \u00e9";
  s.links.push_back({.linked_trace_id = std::string(16, 'a'),
                     .linked_span_id = std::string(8, 'b'),
                     .trace_state = "k=v",
                     .tags = {BoolTag("x", true)},
                     .dropped_tags_count = 3});
  // A link with nothing set must still be written as a zero-length element; if it were dropped,
  // the decoded list would hold one link instead of two.
  s.links.emplace_back();
  s.official_size = 300;
  return s;
}

TEST(SlimSpanTest, GoldenBytes) {
  // Encoding is deferred to a closure so that one table can mix message types, each row building
  // its own message when the loop reaches it.
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    const char* hex;
  };
  // A key is the field number shifted left by three, plus the wire type. Official size is field
  // 17, so its key is 17 * 8 + 0 = 136, the varint 88 01, and 300 follows as AC 02. Set oneof
  // members are written even when zero or false, hence 18 00 for the false bool.
  std::vector<Case> cases = {
      {"request with an empty batch", [] { return Encode(IngestSpanBatchRequest{std::make_shared<Batch>()}); },
       "0A 00"},
      {"request without a batch", [] { return Encode(IngestSpanBatchRequest{}); }, ""},
      {"sync request", [] { return Encode(SyncCollectorRequest{}); }, ""},
      {"false bool member", [] { return Encode(BoolTag("k", false)); }, "0A 01 6B 18 00"},
      {"empty string member", [] { return Encode(StringTag("k", "")); }, "0A 01 6B 12 00"},
      {"zero numeric member", [] { return Encode(NumericTag("", 0)); }, "21 00 00 00 00 00 00 00 00"},
      {"no member", [] { return Encode(Tag{.key = "k"}); }, "0A 01 6B"},
      {"sampling priority -1", [] { return Encode(SlimSpan{.sampling_priority = -1}); },
       "40 FF FF FF FF FF FF FF FF FF 01"},
      {"official size", [] { return Encode(SlimSpan{.official_size = 300}); }, "88 01 AC 02"},
      {"empty link", [] { return Encode(SlimSpan{.links = {SlimSpan::SpanLink{}}}); }, "82 01 00"},
      {"deadline", [] { return Encode(SpanBatchSenderConfig{.client_deadline_seconds = 2.5}); }, "0D 00 00 20 40"},
      {"event time", [] { return Encode(SlimSpan::Event{.timestamp_nanos = 1}); }, "09 01 00 00 00 00 00 00 00"},
      {"present empty blocks",
       [] {
         // Presence alone makes these two blocks appear: each is a key and length 0, while the
         // optional blocks left unset write nothing.
         return Encode(CollectorConfig{.kubernetes = SpanDecoratorConfig{}, .bin_receiver = BinaryReceiverConfig{}});
       },
       "1A 00 2A 00"},
      {"negative enum", [] { return Encode(TagRule{.value_type = static_cast<TagValueType>(-1)}); },
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"index record without field 1", [] { return Encode(IndexRecord{.nanos_since_epoch = 1, .trace_id_low = 2}); },
       "10 01 28 02"},
      {"empty repeated string", [] { return Encode(IndexFragment{.store_types = {""}}); }, "0A 00"},
      {"disallowed traces at 5", [] { return Encode(TraceIngestConfig{.disallowed_traces = {RootSpanType{}}}); },
       "2A 00"},
      {"tag value bool", [] { return Encode(TagValue{.value = false}); }, "10 00"},
  };
  // The expected text goes through Hex and ToHex too, which evens out its spacing and makes a
  // failure print readable bytes on both sides.
  for (const auto& c : cases) EXPECT_EQ(ToHex(c.encode()), ToHex(Hex(c.hex))) << c.name;
}

// The protobuf runtime, built from the same schema, is an independent reader and writer of these bytes.
TEST(SlimSpanTest, AgreesWithTheRuntime) {
  Batch batch;
  batch.tags = {StringTag("service.name", "checkout"), NumericTag("pid", 12)};
  batch.spans = {FullSpan(), SlimSpan{}};
  batch.dropped_tags = {DroppedTag{"d", 4}};
  const std::string ours = Encode(batch);

  ::slimspan::Batch runtime;
  ASSERT_TRUE(runtime.ParseFromString(ours));
  // The tag was built from false, so this fails if the codec drops a oneof member for holding its
  // default value.
  EXPECT_EQ(runtime.spans(0).tags(1).value_case(), ::slimspan::Tag::kBoolValue);
  EXPECT_EQ(runtime.spans(0).links(0).dropped_tags_count(), 3u);
  EXPECT_EQ(runtime.spans(0).sampling_priority(), -1);
  // The runtime keeps unknown fields and writes them back, so equal bytes alone would not prove
  // that it recognised each field. The typed reads above cover that for a few of them.
  EXPECT_EQ(ToHex(runtime.SerializeAsString()), ToHex(ours));

  Batch back;
  ASSERT_FALSE(back.Unmarshal(runtime.SerializeAsString()));
  EXPECT_EQ(back, batch);

  CollectorConfig cfg{.tag_rules = {TagRule{"a", "b", NUMBER}},
                      .allow_all_tags = true,
                      .kubernetes = SpanDecoratorConfig{.enabled = true, .tag_rules = {TagRule{"k8s", "pod", STRING}}},
                      .span_batch_sender_config = SpanBatchSenderConfig{0.25f, 2, 3, true, 4, 5},
                      .bin_receiver = BinaryReceiverConfig{.enabled = true}};
  ::slimspan::SyncCollectorResponse rt;
  ASSERT_TRUE(rt.ParseFromString(Encode(SyncCollectorResponse{cfg})));
  // 0.25 is exact in binary floating point, so comparing with == is sound here.
  EXPECT_EQ(rt.collector_config().span_batch_sender_config().client_deadline_seconds(), 0.25f);
  SyncCollectorResponse decoded;
  ASSERT_FALSE(decoded.Unmarshal(rt.SerializeAsString()));
  EXPECT_EQ(decoded.collector_config, cfg);
}

TEST(SlimSpanTest, DecodeRules) {
  // Unknown fields of every wire type are skipped and dropped, groups with what they nest.
  CollectorConfig cfg;
  // Field 6 comes as varint, fixed64 and fixed32 around the one known field, 10 01. Then 3B opens
  // group 7, a second 3B nests another, 3C closes the inner one and 44, an end key for field 8,
  // closes the outer one.
  ASSERT_FALSE(cfg.Unmarshal(Hex("30 07 10 01 31 01 02 03 04 05 06 07 08 35 01 02 03 04 3B 08 01 3B 3C 44 3A 00")));
  EXPECT_TRUE(cfg.allow_all_tags);
  EXPECT_EQ(ToHex(Encode(cfg)), "10 01");

  // Repeated scalars replace, lists append, sub-messages merge, oneof members replace one another.
  SyncCollectorResponse r;
  // The field comes three times: max_queue_length 5, then worker_pool_size 6 inside the same
  // sub-message, then one empty tag rule. Replacing instead of merging would leave just the last
  // piece.
  ASSERT_FALSE(r.Unmarshal(Hex("0A 04 22 02 10 05 0A 04 22 02 18 06 0A 02 0A 00")));
  ASSERT_TRUE(r.collector_config && r.collector_config->span_batch_sender_config);
  EXPECT_EQ(r.collector_config->span_batch_sender_config->max_queue_length, 5);
  EXPECT_EQ(r.collector_config->span_batch_sender_config->worker_pool_size, 6);
  EXPECT_EQ(r.collector_config->tag_rules.size(), 1u);

  Tag t;
  // The members arrive as string "a", bool true and double 1, with the key between them; the last
  // member wins.
  ASSERT_FALSE(t.Unmarshal(Hex("12 01 61 18 01 0A 01 6B 21 00 00 00 00 00 00 F0 3F")));
  EXPECT_EQ(t, NumericTag("k", 1));
  EXPECT_EQ(t.string_value(), "");
  EXPECT_FALSE(t.bool_value());

  // A second batch field merges into the batch decoded so far, without touching the first request's batch.
  IngestSpanBatchRequest req;
  ASSERT_FALSE(req.Unmarshal(Hex("0A 02 12 00")));
  // Holds a second reference to the same batch, so the next decode must not append to the shared
  // object.
  auto first = req.batch;
  ASSERT_FALSE(req.Unmarshal(Hex("0A 02 12 00")));
  EXPECT_EQ(first->spans.size(), 1u);
  EXPECT_EQ(req.batch->spans.size(), 2u);
  EXPECT_EQ(SpanCount(req), 2u);

  // Strings are copies: the decoded message outlives its input.
  SlimSpan s;
  {
    std::string in = Hex("22 03 61 62 63");
    ASSERT_FALSE(s.Unmarshal(in));
    // Overwrites the input while it is still alive, so a view kept by the decoder would show up as
    // "xxx" without reading freed memory.
    in.assign(in.size(), 'x');
  }
  EXPECT_EQ(s.svc, "abc");

  SyncCollectorResponse empty;
  ASSERT_FALSE(empty.Unmarshal(std::string_view()));
  EXPECT_FALSE(empty.collector_config);

  // Enumerations keep numbers they do not name; bits above 32 are dropped.
  SlimSpan e;
  // The second value is 1 + 2^32: the low seven bits give 1 and the fifth byte, 10, adds 16
  // shifted left by 28. Keeping the low 32 bits leaves 1.
  ASSERT_FALSE(e.Unmarshal(Hex("48 07 50 81 80 80 80 10")));
  EXPECT_EQ(static_cast<int>(e.status), 7);
  EXPECT_EQ(e.span_kind, SPAN_KIND_SERVER);
}

TEST(SlimSpanTest, DecodeErrors) {
  struct Case {
    std::function<Error(std::string_view)> decode;
    const char* hex;
    const char* error;
  };
  // Each helper decodes into a new temporary, so no row sees fields left by an earlier one.
  auto span = [](std::string_view in) { return SlimSpan().Unmarshal(in); };
  auto event = [](std::string_view in) { return SlimSpan::Event().Unmarshal(in); };
  auto link = [](std::string_view in) { return SlimSpan::SpanLink().Unmarshal(in); };
  auto response = [](std::string_view in) { return SyncCollectorResponse().Unmarshal(in); };
  auto tag = [](std::string_view in) { return Tag().Unmarshal(in); };
  auto sender = [](std::string_view in) { return SpanBatchSenderConfig().Unmarshal(in); };
  // A bad wire type on a known field names that field, while 6E and 6F, on a field number that
  // gets skipped, give the generic text. A length of ten bytes that reads as -1 is reported as
  // negative, whereas an eleven-byte varint is an overflow.
  std::vector<Case> cases = {
      {span, "08 00", "proto: wrong wireType = 0 for field TraceId"},
      {response, "08 00", "proto: wrong wireType = 0 for field CollectorConfig"},
      {sender, "08 00", "proto: wrong wireType = 0 for field ClientDeadlineSeconds"},
      {sender, "10 00 19", "proto: wrong wireType = 1 for field WorkerPoolSize"},
      {tag, "1A 00", "proto: wrong wireType = 2 for field BoolValue"},
      {tag, "20 00", "proto: wrong wireType = 0 for field NumericValue"},
      {span, "0A 05 61 62", "unexpected EOF"},
      {span, "0A", "unexpected EOF"},
      {span, "30 80", "unexpected EOF"},
      {span, "88", "unexpected EOF"},
      {event, "09 01 02", "unexpected EOF"},
      {sender, "0D 01 02", "unexpected EOF"},
      {span, "30 FF FF FF FF FF FF FF FF FF FF 01", "proto: integer overflow"},
      {span, "0A FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
      {span, "0C", "proto: SlimSpan: wiretype end group for non-group"},
      {event, "0C", "proto: Event: wiretype end group for non-group"},
      {link, "00", "proto: SpanLink: illegal tag 0 (wire type 0)"},
      {span, "02", "proto: SlimSpan: illegal tag 0 (wire type 2)"},
      {span, "6E", "proto: illegal wireType 6"},
      {span, "6F", "proto: illegal wireType 7"},
      // A nested message's error comes back as it is, naming the nested message.
      {span, "72 01 0C", "proto: Event: wiretype end group for non-group"},
      {response, "0A 02 22 05", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Error err = c.decode(Hex(c.hex));
    // Stops here if decoding succeeded, so the message is read from a real error.
    ASSERT_TRUE(err) << c.hex;
    EXPECT_EQ(err.Message(), c.error) << c.hex;
  }
}

TEST(SlimSpanTest, TextForm) {
  EXPECT_EQ(EnumString(OTEL_EXPORTTRACESERVICEREQUEST), "OTEL_EXPORTTRACESERVICEREQUEST");
  EXPECT_EQ(EnumString(static_cast<BatchType>(7)), "7");

  EXPECT_EQ(IngestSpanBatchRequest{}.String(), "");
  EXPECT_EQ(IngestSpanBatchRequest{std::make_shared<Batch>()}.String(), "batch:<> ");
  EXPECT_EQ(BoolTag("k", false).String(), "key:\"k\" bool_value:false ");
  // Bytes outside printable ASCII appear as three octal digits: E9 is 3 * 64 + 5 * 8 + 1, written
  // \351.
  EXPECT_EQ(SlimSpan{.status_message = "a\"\\\n\x01\xe9"}.String(), R"(status_message:"a\"\\\n\001\351" )");
  SlimSpan enums{.sampling_priority = -1, .status = STATUS_OK, .span_kind = static_cast<SpanKind>(9)};
  EXPECT_EQ(enums.String(), "sampling_priority:-1 status:STATUS_OK span_kind:9 ");
  EXPECT_EQ(SlimSpan{.links = {SlimSpan::SpanLink{.tags = {NumericTag("n", 0.1)}}}}.String(),
            "links:<tags:<key:\"n\" numeric_value:0.1 > > ");
  SpanBatchSenderConfig odd{.client_deadline_seconds = std::numeric_limits<float>::infinity()};
  EXPECT_EQ(odd.String(), "client_deadline_seconds:inf ");
  odd.client_deadline_seconds = std::nanf("");
  EXPECT_EQ(odd.String(), "client_deadline_seconds:nan ");
  EXPECT_EQ(SyncCollectorResponse{CollectorConfig{}}.String(), "collector_config:<> ");
  // The explicit length is needed because construction from a plain C string would stop at the
  // leading zero byte.
  IngestSpanBinaryBatchRequest binary{.type = OTEL_EXPORTTRACESERVICEREQUEST, .batch = std::string("\x00\x01", 2)};
  EXPECT_EQ(binary.String(), R"(type:OTEL_EXPORTTRACESERVICEREQUEST batch:"\000\001" )");
}

TEST(SlimSpanTest, ResetAndEquality) {
  SlimSpan s = FullSpan();
  SlimSpan copy;
  ASSERT_FALSE(copy.Unmarshal(s.Marshal()));
  EXPECT_EQ(copy, s);
  s.Reset();
  EXPECT_EQ(s, SlimSpan{});
  EXPECT_EQ(s.Size(), 0u);

  // A NaN deadline never equals itself, so a settings check sees a change every time.
  SpanBatchSenderConfig nan{.client_deadline_seconds = std::nanf("")};
  EXPECT_NE(nan, nan);
  // Just the key byte is compared, which shows that NaN counts as a non-zero value and is written,
  // without fixing its bit pattern.
  EXPECT_EQ(ToHex(Encode(nan)).substr(0, 2), "0D");
}

}  // namespace
}  // namespace quorv::wire::slimspan

// The hand-written codecs against the generated code and the descriptor-driven codec: the same golden bytes, the
// same decode rules and the same error texts, and whole requests that all three encode byte for byte alike.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "wire/codec.h"
#include "wire/metricsingesterpb/metrics_payload.h"
#include "wire/prompb/write_request.h"
#include "wire/testing/cases.h"
#include "wire/testing/hex.h"

namespace quorv::wire {
namespace {

using testing::Hex;
using testing::ToHex;

// Borrows the string's storage without copying, so the string must outlive the span. A temporary
// passed in lasts until the end of the full expression, which is long enough for a decode call in
// that same expression.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Besides encoding, checks that MarshalTo returns the number of bytes it appended and that Size()
// predicts that number. Nested messages carry a length prefix, so a wrong size would corrupt
// whatever encloses them; each test that encodes through here gets the check as well.
template <class R>
std::string Encode(const R& r) {
  proto::Buffer b;
  const size_t n = r.MarshalTo(b);
  EXPECT_EQ(n, b.Len());
  EXPECT_EQ(n, r.Size());
  return std::string(b.View());
}

// Decodes with a hand-written codec and encodes the result again.
using RoundTrip = std::function<Error(const std::string& in, std::string* out)>;

// Hides the record type behind one signature, so codecs of unrelated structs can sit in a single
// table. Every call decodes into a fresh record, and nothing is carried from one case to the next.
template <class R>
RoundTrip Hand() {
  return [](const std::string& in, std::string* out) -> Error {
    R r;
    // An Error converts to true when it holds a failure. On that path the output string is left as
    // it was.
    if (Error e = r.Unmarshal(Bytes(in))) return e;
    *out = Encode(r);
    return {};
  };
}

// Finds the codec by the message's full schema name and returns null for a type that has no entry,
// which the callers take as a case to skip. The table is never destroyed, so the returned pointer
// stays valid.
const RoundTrip* HandCodecFor(const google::protobuf::Message& type) {
  static const auto* codecs = new std::map<std::string, RoundTrip>{
      {"quorvprometheus.WriteRequest", Hand<prompb::WriteRequest>()},
      {"quorvprometheus.MetricMetadata", Hand<prompb::MetricMetadata>()},
      {"quorvprometheus.TimeSeries", Hand<prompb::TimeSeries>()},
      {"quorvprometheus.Label", Hand<prompb::Label>()},
      {"quorvprometheus.Sample", Hand<prompb::Sample>()},
      {"quorvprometheus.Exemplar", Hand<prompb::Exemplar>()},
      {"quorvprometheus.Histogram", Hand<prompb::Histogram>()},
      {"quorvprometheus.BucketSpan", Hand<prompb::BucketSpan>()},
      {"quorvprometheus.TDigest", Hand<prompb::TDigest>()},
      {"quorvprometheus.TDigest.Centroid", Hand<prompb::TDigest::Centroid>()},
      {"metricsingester.IngestRequest", Hand<metricsingesterpb::IngestRequest>()},
      {"metricsingester.MetricsPayload", Hand<metricsingesterpb::MetricsPayload>()},
      {"metricsingester.MetricsPayload.Metadata", Hand<metricsingesterpb::MetricsPayload_Metadata>()},
      {"google.protobuf.Duration", Hand<Duration>()},
      {"google.protobuf.Timestamp", Hand<Timestamp>()},
  };
  auto it = codecs->find(type.GetTypeName());
  return it == codecs->end() ? nullptr : &it->second;
}

// Parses into a new message of the same concrete type as the prototype. A bad text is reported
// with EXPECT, so the caller still gets a non-null message back.
std::unique_ptr<google::protobuf::Message> FromText(const google::protobuf::Message& type, const std::string& text) {
  std::unique_ptr<google::protobuf::Message> m(type.New());
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << text;
  return m;
}

TEST(HandCodecTest, GoldenBytes) {
  int covered = 0;
  for (const auto& c : testing::GoldenCases()) {
    const RoundTrip* hand = HandCodecFor(*c.type);
    if (!hand) continue;
    ++covered;
    SCOPED_TRACE(c.type->GetTypeName() + " {" + c.text + "}");
    std::string again;
    ASSERT_FALSE((*hand)(Hex(c.hex), &again));
    // The expected hex is decoded and formatted again, so spacing in the case text has no effect
    // and both sides print in the same form.
    EXPECT_EQ(ToHex(again), ToHex(Hex(c.hex)));
  }
  // Cases without a hand-written codec are skipped silently. This floor keeps the test from
  // passing on nothing, for example after a type name in the table stops matching.
  EXPECT_GT(covered, 20);
}

// The inputs need not be in the form an encoder would produce, so the new bytes are not compared
// with the old ones. They are read back with the descriptor-driven decoder and compared with the
// message described by the case text.
TEST(HandCodecTest, DecodeRules) {
  for (const auto& c : testing::DecodedCases()) {
    const RoundTrip* hand = HandCodecFor(*c.type);
    if (!hand) continue;
    SCOPED_TRACE(c.type->GetTypeName() + " " + c.hex);
    std::string again;
    ASSERT_FALSE((*hand)(Hex(c.hex), &again));
    // Compared as messages, since map entries may come out in another order.
    std::unique_ptr<google::protobuf::Message> got(c.type->New());
    ASSERT_FALSE(Unmarshal(again, got.get()));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*FromText(*c.type, c.text), *got))
        << got->ShortDebugString();
  }
}

TEST(HandCodecTest, DecodeErrors) {
  int covered = 0;
  for (const auto& c : testing::FailingCases()) {
    const RoundTrip* hand = HandCodecFor(*c.type);
    if (!hand) continue;
    ++covered;
    SCOPED_TRACE(c.type->GetTypeName() + " " + c.hex);
    std::string ignored;
    Error err = (*hand)(Hex(c.hex), &ignored);
    // Must hold before the message is read; the whole text is then compared, not just the fact of
    // a failure.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
  EXPECT_GT(covered, 20);
}

// A request that fills every member of every message it carries.
prompb::WriteRequest FullRequest(int series) {
  // The index changes the instance label, the first sample's timestamp and the histogram count, so
  // the series differ and a mix-up between them would show.
  prompb::WriteRequest req;
  for (int i = 0; i < series; ++i) {
    prompb::TimeSeries& ts = req.timeseries.emplace_back();
    ts.labels = {{"__name__", "http_requests_total"}, {"job", "api"}, {"instance", "10.0.0." + std::to_string(i)}};
    // The second sample has a negative timestamp, which takes the full ten bytes as a varint; the
    // third value is a NaN with a particular bit pattern.
    ts.samples = {{1.5, 1700000000000 + i}, {-2, -1}, {std::bit_cast<double>(0x7ff0000000000002ull), 3}};
    ts.exemplars.push_back({{{"trace_id", "abc"}}, 0.25, 1700000000001});
    prompb::Histogram& h = ts.histograms.emplace_back();
    // The integer form of the count is used here and the float form in the second histogram below,
    // so both alternatives pass through the codecs.
    h.count = prompb::Histogram::CountInt{uint64_t(10 + i)};
    h.sum = 12.5;
    h.schema = -3;
    h.zero_threshold = 1e-128;
    // A chosen alternative that holds zero. Its presence carries meaning, so dropping it as a
    // default would make the decoded record differ from this one.
    h.zero_count = prompb::Histogram::ZeroCountFloat{0};
    h.negative_spans = {{-2, 3}, {1, 0}};
    // 1 << 40 does not fit in 32 bits, so a codec that narrowed the deltas would be caught.
    h.negative_deltas = {1, -1, 1LL << 40};
    h.negative_counts = {1, 2};
    h.positive_spans = {{0, 2}};
    h.positive_deltas = {-5};
    h.positive_counts = {0.5};
    h.reset_hint = quorvprometheus::Histogram_ResetHint_GAUGE;
    h.timestamp = -5;
    h.custom_values = {1, 10, 100};
    ts.histograms.emplace_back().count = prompb::Histogram::CountFloat{2.5};
    ts.type = quorvprometheus::COUNTER;
    ts.unit = "seconds";
    ts.help = "Requests.";
    ts.mx_type = quorvprometheus::MX_TDIGEST;
    ts.source = static_cast<quorvprometheus::Source>(100);
    ts.otel_datapoint_type = quorvprometheus::OTEL_EXPONENTIAL_HISTOGRAM;
    ts.otel_temporality = quorvprometheus::DELTA_TEMPORALITY;
    ts.exponential_histogram_version = quorvprometheus::TRUSTED_EXPONENTIAL_HISTOGRAM;
    // A negative enum value is sign-extended to 64 bits on the wire and takes ten bytes; the
    // generated message must read it back as -1.
    ts.canonical_metric_type = static_cast<canonmetric::MetricType>(-1);
    ts.staleness_markers_enabled = true;
    // The all-zero centroid stands between two others on purpose: elements of a repeated field are
    // written even when empty, or the later ones would shift.
    ts.tdigests.push_back({{{1, 2}, {0, 0}, {3.5, 0}}, 5});
    ts.dogstatsd_sanitization_mode = quorvprometheus::OFF;
    ts.scrape_interval = Duration{30, 500};
    ts.cost_accounting_type = quorvprometheus::EXTERNAL;
  }
  req.timeseries.emplace_back();  // an empty series is written too
  req.metadata.push_back({quorvprometheus::MetricMetadata_MetricType_GAUGEHISTOGRAM, "up", "help", "unit"});
  req.metadata.emplace_back();
  return req;
}

TEST(HandCodecTest, WholeRequestAgreesWithGeneratedCode) {
  const prompb::WriteRequest req = FullRequest(3);
  const std::string hand = Encode(req);

  // The runtime reads what we write, and its own deterministic serializer gives the same bytes back.
  quorvprometheus::WriteRequest generated;
  ASSERT_TRUE(generated.ParseFromString(hand));
  // Three filled series and the empty one added after them.
  EXPECT_EQ(generated.timeseries_size(), 4);
  EXPECT_EQ(generated.timeseries(0).canonical_metric_type(), -1);
  EXPECT_EQ(generated.timeseries(0).source(), 100);
  EXPECT_EQ(generated.timeseries(0).scrape_interval().nanos(), 500);
  std::string runtime_bytes;
  {
    // The inner scope matters: the coded stream gives back the unused part of its buffer when it
    // is destroyed, so the string has its final length only after the closing brace.
    google::protobuf::io::StringOutputStream stream(&runtime_bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    out.SetSerializationDeterministic(true);
    ASSERT_TRUE(generated.SerializeToCodedStream(&out));
  }
  EXPECT_EQ(runtime_bytes, hand);
  // The third encoder, driven by descriptors, is held to the same bytes, so all three agree.
  EXPECT_EQ(Marshal(generated), hand);

  // And the other way round: what the generated code writes decodes to the record we started from.
  prompb::WriteRequest back;
  ASSERT_FALSE(back.Unmarshal(Bytes(generated.SerializeAsString())));
  EXPECT_EQ(back, req);
}

TEST(HandCodecTest, IngestRequestAgreesWithGeneratedCode) {
  metricsingesterpb::IngestRequest req;
  auto& p = req.metrics_payload.emplace_back();
  p.metadata.emplace();
  // The entry with an empty key and value must survive: it is written as 0A 00 12 00 behind its
  // own key and length, and it sorts ahead of the others.
  p.metadata->common_labels = {{"job", "x"}, {"", ""}, {"zone", "eu-1"}};
  p.metadata->unset_timestamp_default = Timestamp{1700000000, 5};
  p.metadata->default_unix_timestamp_millis = 1700000000005;
  p.encoding = metricsingester::PROMETHEUS_TEXT_GZIP_METRICS_ENCODING;
  // The length is given because the data contains a zero byte; built from the bare literal, the
  // string would end after two bytes.
  p.data = std::string("\x1f\x8b\x00\x01", 4);
  p.write_request = FullRequest(1);
  req.metrics_payload.emplace_back();
  // No metadata, and an encoding given as the bare number 7, which has to come through unchanged.
  req.metrics_payload.push_back({std::nullopt, static_cast<metricsingesterpb::MetricsEncoding>(7), "abc", {}});
  const std::string hand = Encode(req);

  metricsingester::IngestRequest generated;
  ASSERT_TRUE(generated.ParseFromString(hand));
  EXPECT_EQ(generated.metrics_payload(0).metadata().common_labels().at("zone"), "eu-1");
  EXPECT_EQ(generated.metrics_payload(2).encoding(), 7);
  // Map entries are written in key order, which the runtime's deterministic form uses too.
  std::string runtime_bytes;
  {
    google::protobuf::io::StringOutputStream stream(&runtime_bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    out.SetSerializationDeterministic(true);
    ASSERT_TRUE(generated.SerializeToCodedStream(&out));
  }
  EXPECT_EQ(ToHex(runtime_bytes), ToHex(hand));

  metricsingesterpb::IngestRequest back;
  ASSERT_FALSE(back.Unmarshal(Bytes(runtime_bytes)));
  EXPECT_EQ(back, req);
}

// Repeated fields are simply concatenated on the wire, so two appends to one buffer must equal the
// encoding of a request with two payloads. The second append, with nothing set, matches the
// default payload: 52 00.
TEST(HandCodecTest, AppendIngestPayloadWritesWhatTheRecordWould) {
  const std::string data = "\x28\xb5\x2f\xfd payload";
  metricsingesterpb::MetricsPayload_Metadata md;
  md.common_labels["job"] = "x";
  metricsingesterpb::IngestRequest req;
  req.metrics_payload.push_back({md, metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING, data, {}});
  req.metrics_payload.push_back({});

  proto::Buffer out;
  metricsingesterpb::AppendIngestPayload(
      out, &md, metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING, Bytes(data));
  metricsingesterpb::AppendIngestPayload(out, nullptr, {}, {});
  EXPECT_EQ(ToHex(out.View()), ToHex(Encode(req)));
}

TEST(HandCodecTest, SampleValues) {
  // A NaN keeps its exact bits (staleness markers are told apart by them); negative zero is not written.
  const double stale = std::bit_cast<double>(0x7ff0000000000002ull);
  prompb::Sample s{stale, -1};
  const std::string bytes = Encode(s);
  // One key byte and eight fixed bytes for the value, then one key byte and a ten-byte varint for
  // the timestamp of -1: 20 in all.
  EXPECT_EQ(bytes.size(), 1 + 8 + 1 + 10u);
  prompb::Sample back;
  ASSERT_FALSE(back.Unmarshal(Bytes(bytes)));
  // Compared as bits, since a NaN is unequal even to itself.
  EXPECT_EQ(std::bit_cast<uint64_t>(back.value), 0x7ff0000000000002ull);
  EXPECT_EQ(back.timestamp, -1);

  EXPECT_EQ(Encode(prompb::Sample{-0.0, 0}), "");
}

// A length is checked against the input before an element is made for it; a fault inside an element leaves
// the element, partly decoded.
TEST(HandCodecTest, FailedDecodeKeepsWhatCameBefore) {
  prompb::WriteRequest req;
  // The first series is empty. The second claims 4 bytes and 4 remain, so it is added; inside it,
  // a field claims 3 bytes where 2 are left, and decoding fails with two series in the list.
  Error err = req.Unmarshal(Bytes(Hex("0A 00 0A 04 0A 03 0A 01")));
  EXPECT_EQ(err.Message(), "unexpected EOF");
  EXPECT_EQ(req.timeseries.size(), 2u);
  prompb::WriteRequest short_input;
  // The same bytes except that the second series claims 5 bytes where 4 remain. It fails before an
  // element is made, so one series is left.
  EXPECT_EQ(short_input.Unmarshal(Bytes(Hex("0A 00 0A 05 0A 03 0A 01"))).Message(), "unexpected EOF");
  EXPECT_EQ(short_input.timeseries.size(), 1u);
}

}  // namespace
}  // namespace quorv::wire

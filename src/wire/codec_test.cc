/*
 * Pins the codec's behaviour in both directions: messages built from text format are marshalled
 * and compared with fixed bytes, and fixed bytes are unmarshalled and compared with messages or
 * error texts. The table-driven tests take their rows from wire/testing/cases.h and create
 * messages at run time from a prototype; the others each cover a single rule. Unmarshal's result
 * tests true on failure, so ASSERT_FALSE and EXPECT_FALSE around it mean that the decode
 * succeeded.
 */
#include "wire/codec.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "gatewaypb/gateway.pb.h"
#include "legacyprompb/remote.pb.h"
#include "legacyprompb/types.pb.h"
#include "metricsingesterpb/metrics_ingester.pb.h"
#include "onpremgatewaypb/onpremgateway.pb.h"
#include "prompb/quorv.pb.h"
#include "prompb/remote.pb.h"
#include "prompb/types.pb.h"
#include "wire/file_errors.h"
#include "wire/testing/cases.h"
#include "wire/testing/hex.h"

namespace quorv::wire {
namespace {

using google::protobuf::Message;
using testing::Hex;
using testing::ToHex;

template <class M>
M Text(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// The concrete type is known only through the prototype, whose New() makes an empty message of
// that type. A parse failure marks the test as failed, but the message is still returned.
std::unique_ptr<Message> FromText(const Message& prototype, const std::string& text) {
  std::unique_ptr<Message> m(prototype.New());
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << text;
  return m;
}

// Encodings that the schemas fix byte for byte; each also decodes back to the same message.
TEST(CodecTest, GoldenEncodings) {
  for (const auto& c : testing::GoldenCases()) {
    SCOPED_TRACE(c.type->GetTypeName() + " {" + c.text + "}");
    auto m = FromText(*c.type, c.text);
    const std::string want = Hex(c.hex);
    // Size is held against the golden length, not against Marshal's output, so the two cannot
    // agree on a wrong answer.
    EXPECT_EQ(Size(*m), want.size());
    EXPECT_EQ(ToHex(Marshal(*m)), ToHex(want));
    std::unique_ptr<Message> back(c.type->New());
    ASSERT_FALSE(Unmarshal(want, back.get()));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*m, *back)) << back->ShortDebugString();
  }
}

TEST(CodecTest, DoublesWriteNaNButNotNegativeZero) {
  quorvprometheus::Sample s;
  s.set_value(std::numeric_limits<double>::quiet_NaN());
  // One key byte plus eight value bytes. NaN differs from zero and is written, while -0.0 compares
  // equal to 0.0 and encodes to nothing.
  EXPECT_EQ(Marshal(s).size(), 9u);
  s.set_value(-0.0);
  EXPECT_EQ(Marshal(s), "");
  // The runtime's own serializer would keep the sign bit; ours gives it back as plain zero.
  quorvprometheus::Sample back;
  ASSERT_FALSE(Unmarshal(Marshal(s), &back));
  EXPECT_FALSE(std::signbit(back.value()));
}

// Inputs that are not what an encoder writes but decode by the codec's rules.
TEST(CodecTest, DecodeRules) {
  for (const auto& c : testing::DecodedCases()) {
    SCOPED_TRACE(c.type->GetTypeName() + " " + c.hex);
    std::unique_ptr<Message> got(c.type->New());
    ASSERT_FALSE(Unmarshal(Hex(c.hex), got.get()));
    auto want = FromText(*c.type, c.text);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*want, *got)) << got->ShortDebugString();
    // Unknown fields are dropped: encoding again gives exactly what the decoded members make.
    EXPECT_EQ(ToHex(Marshal(*got)), ToHex(Marshal(*want)));
  }
}

// The input holds one label (a, b) and one empty sample. Unmarshal appends to repeated fields, so
// a message that is reused without clearing keeps its earlier elements.
TEST(CodecTest, DecodingTwiceDoublesSequences) {
  const std::string in = Hex("0A 06 0A 01 61 12 01 62 12 00");
  quorvprometheus::TimeSeries ts;
  ASSERT_FALSE(Unmarshal(in, &ts));
  ASSERT_FALSE(Unmarshal(in, &ts));
  EXPECT_EQ(ts.labels_size(), 2);
  EXPECT_EQ(ts.samples_size(), 2);
}

TEST(CodecTest, DecodeErrors) {
  for (const auto& c : testing::FailingCases()) {
    SCOPED_TRACE(c.type->GetTypeName() + " " + c.hex);
    std::unique_ptr<Message> m(c.type->New());
    Error err = Unmarshal(Hex(c.hex), m.get());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(CodecTest, ErrorValuesBelongToTheMessagesFile) {
  quorvprometheus::TimeSeries ts;
  // Nine FF bytes and 01 give the length 2^64 - 1, which is -1 as a signed number: an invalid
  // length, not a short input.
  EXPECT_TRUE(errors::Is(Unmarshal(Hex("0A FF FF FF FF FF FF FF FF FF 01"), &ts), prompb::ErrInvalidLengthTypes()));
  quorvprometheus::WriteRequest wr;
  EXPECT_TRUE(errors::Is(Unmarshal(Hex("0A FF FF FF FF FF FF FF FF FF 01"), &wr), prompb::ErrInvalidLengthRemote()));
  // A nested message's error comes back unchanged.
  EXPECT_TRUE(errors::Is(Unmarshal(Hex("0A 03 0A 01 FF"), &wr), ErrUnexpectedEOF()));
  // The outer length 0D covers the 13 bytes that follow, so the request itself is well formed. The
  // bad length lies inside the TimeSeries, hence the types file's value.
  EXPECT_TRUE(
      errors::Is(Unmarshal(Hex("0A 0D 0A FF FF FF FF FF FF FF FF FF 01 00 00"), &wr), prompb::ErrInvalidLengthTypes()));
  gateway::GetConfigurationResponse resp;
  EXPECT_TRUE(
      errors::Is(Unmarshal(Hex("D2 01 FF FF FF FF FF FF FF FF FF 01"), &resp), gatewaypb::ErrInvalidLengthGateway()));
  // If these two matched each other, the checks above could not tell which file supplied the
  // error.
  EXPECT_FALSE(errors::Is(prompb::ErrInvalidLengthTypes(), prompb::ErrInvalidLengthRemote()));
  EXPECT_EQ(prompb::ErrIntOverflowQuorv().Message(), "proto: integer overflow");
}

TEST(CodecTest, DeeplyNestedGroupsAreSkippedWithoutRecursion) {
  std::string in;
  for (int i = 0; i < 1'000'000; ++i) in += '\x2B';  // field 5, start group
  for (int i = 0; i < 1'000'000; ++i) in += '\x2C';
  quorvprometheus::TimeSeries ts;
  EXPECT_FALSE(Unmarshal(in, &ts));
  // Without the last end key one group stays open, so the skip looks for another key and meets the
  // end of the input.
  EXPECT_EQ(Unmarshal(in.substr(0, in.size() - 1), &ts).Message(), "unexpected EOF");
}

TEST(CodecTest, MemberNames) {
  auto* ts = quorvprometheus::TimeSeries::descriptor();
  // Plain camel case would give MxType; this name keeps both letters in upper case.
  EXPECT_EQ(MemberName(ts->FindFieldByName("mx_type")), "MXType");
  EXPECT_EQ(MemberName(ts->FindFieldByName("otel_datapoint_type")), "OtelDatapointType");
  EXPECT_EQ(MemberName(gateway::GetConfigurationResponse::descriptor()->FindFieldByName("sendMetricsType")),
            "SendMetricsType");
  EXPECT_EQ(MemberName(onpremgateway::HTTPClientConfig::descriptor()->FindFieldByName("enable_http2")), "EnableHttp2");
}

}  // namespace
}  // namespace quorv::wire

/*
 * Checks the datapoint messages from both sides: a filled message is encoded and decoded back, and
 * wire bytes built by hand with Field and Varint are decoded directly. The hand-built inputs reach
 * what the encoder does not write, such as reserved fields, repeated values, truncated lengths and
 * wrong wire types. Further tests cover a message reused after ResetForReuse and the exact error
 * texts.
 */
#include "endpoints/signalfx/datapoint.h"

#include <gtest/gtest.h>

#include <string>

#include "endpoints/datadog/testing/body.h"

namespace quorv::endpoints::signalfx {
namespace {

using endpoints::testing::Field;
using endpoints::testing::PutVarint;

// The span only views the string. A temporary passed here lives until the end of the full
// expression, long enough for an Unmarshal or Assign call that copies the bytes, but the span must
// not be stored.
std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string Varint(uint32_t field, uint64_t v) {
  std::string out;
  // Wire type 0 leaves the low three bits clear, so Varint(3, 42) gives the bytes 0x18 0x2A.
  PutVarint(out, uint64_t{field} << 3);
  PutVarint(out, v);
  return out;
}

TEST(DataPointSchemaTest, RoundTripAndFieldRules) {
  DataPointUploadMessage m;
  DataPoint& dp = m.datapoints.Append();
  dp.metric.Assign(Bytes("cpu"));
  dp.timestamp = 1700000000000;
  dp.value.double_value = 2.5;
  dp.value.int_value = -3;
  dp.metric_type = CUMULATIVE_COUNTER;
  Dimension& d = dp.dimensions.Append();
  d.key.Assign(Bytes("host"));
  // Set but empty: the encoder still writes this field with length 0, so the decoded side must
  // report it as set.
  d.value.Assign(Bytes(""));
  auto wire = m.Marshal();
  EXPECT_EQ(wire.size(), m.Size());

  DataPointUploadMessage back;
  ASSERT_TRUE(back.Unmarshal(wire));
  ASSERT_EQ(back.datapoints.size(), 1u);
  const DataPoint& b = back.datapoints[0];
  EXPECT_EQ(b.metric.data, "cpu");
  EXPECT_EQ(b.timestamp, 1700000000000);
  EXPECT_EQ(b.value.double_value, 2.5);
  EXPECT_EQ(b.value.int_value, -3);
  EXPECT_EQ(b.metric_type, CUMULATIVE_COUNTER);
  ASSERT_EQ(b.dimensions.size(), 1u);
  EXPECT_TRUE(b.dimensions[0].value.set);

  Datum zero;
  // 9 bytes for the double with its tag, then a tag and a single zero byte for the integer.
  EXPECT_EQ(zero.Size(), 11u);

  // Reserved field 1 of a datapoint is skipped, as varint and as bytes; a second value overwrites only its fields;
  // metric types outside the enum, negative ones included, stay as sent.
  std::string point = Varint(1, 5) + Field(1, "reserved") + Field(2, "m") +
                      Field(4, std::string("\x11", 1) + std::string(8, '\0')) + Field(4, Varint(3, 42)) + Varint(5, 7);
  DataPointUploadMessage odd;
  ASSERT_TRUE(odd.Unmarshal(Bytes(Field(1, point))));
  EXPECT_EQ(odd.datapoints[0].value.int_value, 42);
  EXPECT_EQ(odd.datapoints[0].metric_type, 7);
  DataPointUploadMessage neg;
  // The sign-extended -2 travels as a ten-byte varint and must come back through the 32-bit cast
  // unchanged.
  ASSERT_TRUE(neg.Unmarshal(Bytes(Field(1, Varint(5, static_cast<uint64_t>(int64_t{-2}))))));
  EXPECT_EQ(neg.datapoints[0].metric_type, -2);

  DataPointUploadMessage empty;
  EXPECT_TRUE(empty.Unmarshal({}));
  EXPECT_TRUE(empty.datapoints.empty());
}

TEST(DataPointSchemaTest, ReusedElementsTakeExactlyTheNewBytes) {
  DataPointUploadMessage m;
  ASSERT_TRUE(
      m.Unmarshal(Bytes(Field(1, Field(2, "long.metric.name") + Field(6, Field(1, "longkey") + Field(2, "v"))))));
  m.ResetForReuse();
  // The second input is shorter and its dimension has no key, so leftovers of "long.metric.name"
  // or "longkey" would show up in the checks below.
  ASSERT_TRUE(m.Unmarshal(Bytes(Field(1, Field(2, "ab") + Field(6, Field(2, "only value"))))));
  ASSERT_EQ(m.datapoints.size(), 1u);
  EXPECT_EQ(m.datapoints[0].metric.data, "ab");
  ASSERT_EQ(m.datapoints[0].dimensions.size(), 1u);
  EXPECT_EQ(m.datapoints[0].dimensions[0].key.data, "");
  EXPECT_EQ(m.datapoints[0].dimensions[0].value.data, "only value");
}

TEST(DataPointSchemaTest, DecodeErrors) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Inputs with a zero byte inside pass an explicit length, since a plain literal would end there.
  // The cut Field(1, "abc") keeps 0x0A 0x03 'a', a length of 3 with one byte behind it. In the
  // nested cases the inner message's error comes out with no prefix added.
  const std::vector<Case> cases = {
      {std::string("\x10") + std::string(10, '\xFF') + "\x01", "proto: integer overflow"},
      {Field(1, "abc").substr(0, 3), "unexpected EOF"},
      {std::string("\x0A\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11),
       "proto: negative length found during unmarshaling"},
      {std::string("\x00", 1), "proto: DataPointUploadMessage: illegal tag 0 (wire type 0)"},
      {std::string("\x0C", 1), "proto: DataPointUploadMessage: wiretype end group for non-group"},
      {Varint(1, 3), "proto: wrong wireType = 0 for field Datapoints"},
      {Field(1, Varint(2, 1)), "proto: wrong wireType = 0 for field Metric"},
      {Field(1, Field(3, "x")), "proto: wrong wireType = 2 for field Timestamp"},
      {Field(1, Field(4, Field(2, "x"))), "proto: wrong wireType = 2 for field DoubleValue"},
      {Field(1, Field(6, Varint(1, 0))), "proto: wrong wireType = 0 for field Key"},
      {std::string("\x16", 1), "proto: illegal wireType 6"},
      {Field(1, std::string("\x12\x05"
                            "ab",
                            4)),
       "unexpected EOF"},
      // Found by fuzzing: a length that overflows the position.
      {std::string("\x0A\x00\x0A\x00\x28\x27\x0A\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x26\x00\x24\x31", 20),
       "proto: negative length found during unmarshaling"},
  };
  for (const auto& c : cases) {
    DataPointUploadMessage m;
    auto r = m.Unmarshal(Bytes(c.input));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace quorv::endpoints::signalfx

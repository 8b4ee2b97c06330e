/*
 * Checks the decoder against messages assembled field by field with the Msg encoder, plus a few
 * raw byte strings for input that the encoder would not produce. Each test decodes with a decoder
 * of its own and then reads the result through the family's accessors, or compares the complete
 * error text. The encoded string is kept in a local variable while results are read, because
 * decoded texts point into it. An Error converts to true on failure, so ASSERT_FALSE around a
 * decode means that it succeeded.
 */
#include "scrape/textparse/proto_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "base/proto/buffer.h"
#include "scrape/textparse/testing/exposition_encoder.h"

namespace quorv::textparse {
namespace {

namespace f = testing::field;
using testing::Msg;

// The span does not own the bytes, so the string must stay alive and unchanged while the decoded
// record is in use.
std::span<const uint8_t> Bytes(const std::string& s) { return proto::Buffer::AsBytes(s); }

// A body of zero bytes is a valid message: the loop makes no pass and the family stays in its
// reset state.
TEST(DecoderTest, EmptyFamily) {
  decoder d;
  MetricFamily mf;
  std::string empty;
  ASSERT_FALSE(d.unmarshalMetricFamilyInto(&mf, Bytes(empty)));
  EXPECT_EQ(mf.name, "");
  EXPECT_EQ(mf.MetricCount(), 0u);
}

// Puts unread fields at family, metric and value level, between and after fields that are read. A
// skip of the wrong length would misplace the next key and show up as an error or a wrong value.
TEST(DecoderTest, FieldsItDoesNotReadAreSkipped) {
  Msg exemplar = Msg().Sub(f::kExemplarLabel, testing::Label("trace_id", "t")).Double(f::kExemplarValue, 1);
  // The value comes first and the unread fields after it, so 5 must survive the skipping that
  // follows.
  Msg counter =
      Msg().Double(f::kValue, 5).Sub(f::kCounterExemplar, exemplar).Sub(f::kCounterCreated, Msg().Varint(1, 9));
  Msg hist = Msg().Varint(f::kHistCount, 3).Sub(f::kHistExemplars, exemplar).Sub(f::kHistCreated, Msg().Varint(1, 9));
  // The five raw bytes at the end are an unread fixed32 field: key 0x7d is 125, which is field 15
  // with wire type 5, followed by four value bytes. Field 99 in the first metric covers an unread
  // varint whose key takes two bytes.
  Msg family =
      Msg()
          .Bytes(f::kFamilyName, "x")
          .Bytes(f::kFamilyUnit, "seconds")
          .Key(40, proto::kWireStartGroup)  // a whole group, nested, is skipped too
          .Key(41, proto::kWireStartGroup)
          .Varint(1, 1)
          .Key(41, proto::kWireEndGroup)
          .Key(40, proto::kWireEndGroup)
          .Sub(f::kFamilyMetric, Msg().Sub(f::kMetricCounter, counter).Varint(99, 1))
          .Sub(f::kFamilyMetric, Msg().Sub(f::kMetricHistogram, hist).Raw(std::string("\x7d\x01\x02\x03\x04", 5)));
  std::string bytes = family.str();
  decoder d;
  MetricFamily mf;
  ASSERT_FALSE(d.unmarshalMetricFamilyInto(&mf, Bytes(bytes)));
  EXPECT_EQ(mf.name, "x");
  // Both metrics come after the skipped unit and groups, so finding two shows that the cursor was
  // back on a key boundary.
  ASSERT_EQ(mf.MetricCount(), 2u);
  ASSERT_TRUE(mf.GetMetric(0).has_counter);
  EXPECT_EQ(mf.GetMetric(0).counter.value, 5);
  ASSERT_NE(mf.GetMetric(1).GetHistogram(), nullptr);
  EXPECT_EQ(mf.GetMetric(1).GetHistogram()->sample_count, 3u);
}

// Sends a family with several value messages in one metric, which the decoder accepts since it
// does not require that only one be present. Integer and float variants get different values, such
// as 10 and 10.5 for the sample count, so a mix-up of neighbouring fields is noticed.
TEST(DecoderTest, EveryField) {
  Msg hist =
      Msg()
          .Varint(f::kHistCount, 10)
          .Double(f::kHistSum, 2.5)
          .Sub(f::kHistBucket,
               Msg().Varint(f::kBucketCount, 4).Double(f::kBucketUpperBound, 1).Double(f::kBucketCountFloat, 4.5))
          .Double(f::kHistCountFloat, 10.5)
          .Zigzag(f::kHistSchema, -3)
          .Double(f::kHistZeroThreshold, 0.001)
          .Varint(f::kHistZeroCount, 2)
          .Double(f::kHistZeroCountFloat, 2.5)
          .Sub(f::kHistNegSpan, testing::Span(-2, 1))
          .Zigzag(f::kHistNegDelta, -1)
          .Double(f::kHistNegCount, 7)
          .Sub(f::kHistPosSpan, testing::Span(3, 4))
          .PackedZigzag(f::kHistPosDelta, {1, -1})
          .Zigzag(f::kHistPosDelta, 5)  // unpacked after packed: accumulated in order
          .PackedDouble(f::kHistPosCount, {1.5, 2.5});
  // The created message at the end is empty and unread, so a skip over a zero-length value is
  // covered too.
  Msg summary = Msg()
                    .Varint(f::kSummaryCount, 7)
                    .Double(f::kSummarySum, 1.25)
                    .Sub(f::kSummaryQuantile, testing::Quantile(0.5, 3))
                    .Sub(f::kSummaryCreated, Msg());
  Msg family = Msg()
                   .Bytes(f::kFamilyName, "n")
                   .Bytes(f::kFamilyHelp, "h")
                   .Varint(f::kFamilyType, 4)
                   .Sub(f::kFamilyMetric, Msg()
                                              .Sub(f::kMetricLabel, testing::Label("a", "b"))
                                              .Sub(f::kMetricGauge, Msg().Double(f::kValue, 1))
                                              .Sub(f::kMetricUntyped, Msg().Double(f::kValue, 2))
                                              .Sub(f::kMetricSummary, summary)
                                              .Sub(f::kMetricHistogram, hist)
                                              .Varint(f::kMetricTimestampMs, 1234));
  std::string bytes = family.str();
  decoder d;
  MetricFamily mf;
  ASSERT_FALSE(d.unmarshalMetricFamilyInto(&mf, Bytes(bytes)));
  EXPECT_EQ(mf.help, "h");
  EXPECT_EQ(mf.type, 4);
  const Metric& m = mf.GetMetric(0);
  ASSERT_EQ(mf.Labels(m).size(), 1u);
  EXPECT_EQ(mf.Labels(m)[0].name, "a");
  EXPECT_EQ(m.gauge.value, 1);
  EXPECT_EQ(m.untyped.value, 2);
  EXPECT_EQ(m.timestamp_ms, 1234);
  EXPECT_EQ(m.summary.sample_count, 7u);
  ASSERT_EQ(mf.Quantiles(m.summary).size(), 1u);
  EXPECT_EQ(mf.Quantiles(m.summary)[0].value, 3);
  const Histogram& h = m.histogram;
  EXPECT_EQ(h.sample_count, 10u);
  EXPECT_EQ(h.sample_count_float, 10.5);
  EXPECT_EQ(h.schema, -3);
  EXPECT_EQ(h.zero_count, 2u);
  EXPECT_EQ(h.zero_count_float, 2.5);
  ASSERT_EQ(mf.Buckets(h).size(), 1u);
  EXPECT_EQ(mf.Buckets(h)[0].cumulative_count_float, 4.5);
  // The negative side uses single deltas and counts while the positive side uses packed ones, so
  // both encodings are checked here.
  auto neg = mf.Negative(h), pos = mf.Positive(h);
  ASSERT_EQ(neg.spans.size(), 1u);
  EXPECT_EQ(neg.spans[0].offset, -2);
  // std::span has no equality operator, so the views are copied into vectors to compare whole
  // lists, length included.
  auto vec = [](auto s) { return std::vector(s.begin(), s.end()); };
  EXPECT_EQ(vec(neg.deltas), (std::vector<int64_t>{-1}));
  EXPECT_EQ(vec(neg.counts), (std::vector<double>{7}));
  EXPECT_EQ(pos.spans[0].length, 4u);
  // The packed run gives 1 and -1, and the single field after it appends 5 to the same range.
  EXPECT_EQ(vec(pos.deltas), (std::vector<int64_t>{1, -1, 5}));
  EXPECT_EQ(vec(pos.counts), (std::vector<double>{1.5, 2.5}));
}

// The varint carries 2^32 + 7; the cast to 32 bits drops the upper part and leaves 7. The span
// routine is called on its own here, without a family around it.
TEST(DecoderTest, SpanLengthKeepsLow32Bits) {
  std::string bytes = Msg().Varint(f::kSpanLength, (uint64_t{1} << 32) + 7).str();
  decoder d;
  BucketSpan s;
  ASSERT_FALSE(d.unmarshalBucketSpanInto(&s, Bytes(bytes)));
  EXPECT_EQ(s.length, 7u);
}

// The expected texts are complete, so they also fix which levels add context: labels, quantiles
// and buckets name their parent, while an error in a counter, histogram or span gets only the
// metric's prefix.
TEST(DecoderTest, Failures) {
  // Places the faulty metric behind a valid name field, so the error has to come from the nested
  // decode and not from the start of the family.
  auto metric = [](const Msg& m) { return Msg().Bytes(f::kFamilyName, "x").Sub(f::kFamilyMetric, m); };
  struct Case {
    std::string bytes;
    std::string err;
  };
  // The last raw cases concern varints. Key 0x0a is the name field, and 0x80 after it promises
  // another byte that never comes. Ten 0xff bytes do not fit 64 bits, while nine followed by 0x01
  // do and read as -1. In the final case 0x40 is shifted left by 28 bits, giving key 2^34 and
  // field number 2^31, one above the int32 maximum. Lengths are passed explicitly for these
  // strings.
  const Case cases[] = {
      {Msg().Varint(f::kFamilyName, 1).str(), "wrong wire type = 0 for field Name in MetricFamily"},
      {Msg().Double(f::kFamilyHelp, 1).str(), "wrong wire type = 1 for field Help in MetricFamily"},
      {Msg().Bytes(f::kFamilyType, "").str(), "wrong wire type = 2 for field Type in MetricFamily"},
      {Msg().Varint(f::kFamilyMetric, 1).str(), "wrong wire type = 0 for field Metric in MetricFamily"},
      {Msg().Key(0, proto::kWireBytes).str(), "illegal tag 0 (wire type 2) in MetricFamily"},
      {Msg().Key(3, proto::kWireEndGroup).str(), "wire type end group for non-group in MetricFamily"},
      {metric(Msg().Key(0, proto::kWireVarint)).str(),
       "error unmarshalling Metric in MetricFamily: illegal tag 0 (wire type 0)"},
      {metric(Msg().Key(9, proto::kWireEndGroup)).str(),
       "error unmarshalling Metric in MetricFamily: wire type end group for non-group"},
      {metric(Msg().Sub(f::kMetricLabel, Msg().Varint(f::kLabelName, 1))).str(),
       "error unmarshalling Metric in MetricFamily: error unmarshalling Label in Metric: wrong wire type = 0 for Name "
       "in LabelPair"},
      {metric(Msg().Varint(f::kMetricLabel, 1)).str(),
       "error unmarshalling Metric in MetricFamily: wrong wire type = 0 for Label in Metric"},
      {metric(Msg().Bytes(f::kMetricTimestampMs, "")).str(),
       "error unmarshalling Metric in MetricFamily: wrong wire type = 2 for TimestampMs in Metric"},
      {metric(Msg().Sub(f::kMetricCounter, Msg().Varint(f::kValue, 1))).str(),
       "error unmarshalling Metric in MetricFamily: wrong wire type = 0 for Value in Counter"},
      {metric(Msg().Sub(f::kMetricSummary, Msg().Sub(f::kSummaryQuantile, Msg().Varint(f::kQuantileValue, 1)))).str(),
       "error unmarshalling Metric in MetricFamily: error unmarshalling Quantile in Summary: wrong wire type = 0 for "
       "Value in Quantile"},
      {metric(Msg().Sub(f::kMetricHistogram, Msg().Sub(f::kHistBucket, Msg().Bytes(f::kBucketUpperBound, "")))).str(),
       "error unmarshalling Metric in MetricFamily: error unmarshalling Bucket in Histogram: wrong wire type = 2 for "
       "UpperBound in Bucket"},
      {metric(Msg().Sub(f::kMetricHistogram, Msg().Double(f::kHistSchema, 1))).str(),
       "error unmarshalling Metric in MetricFamily: wrong wire type = 1 for Schema in Histogram"},
      {metric(Msg().Sub(f::kMetricHistogram, Msg().Double(f::kHistPosDelta, 1))).str(),
       "error unmarshalling Metric in MetricFamily: wrong wire type = 1 for PositiveDelta in Histogram"},
      {metric(Msg().Sub(f::kMetricHistogram, Msg().Varint(f::kHistNegCount, 1))).str(),
       "error unmarshalling Metric in MetricFamily: wrong wire type = 0 for NegativeCount in Histogram"},
      {metric(Msg().Sub(f::kMetricHistogram, Msg().Sub(f::kHistPosSpan, Msg().Double(f::kSpanOffset, 1)))).str(),
       "error unmarshalling Metric in MetricFamily: wrong wire type = 1 for Offset in BucketSpan"},
      // A packed count run that is not a whole number of doubles.
      {metric(Msg().Sub(f::kMetricHistogram, Msg().Bytes(f::kHistPosCount, std::string(9, '\0')))).str(),
       "error unmarshalling Metric in MetricFamily: unexpected EOF"},
      // An unread length-delimited field running past the end, and an unread fixed64 with too few bytes.
      {Msg().Key(20, proto::kWireBytes).Raw("\x05\x01").str(), "unexpected EOF"},
      {Msg().Key(20, proto::kWireFixed64).Raw("\x01\x02").str(), "unexpected EOF"},
      {Msg().Key(20, proto::kWireFixed32).Raw("\x01").str(), "unexpected EOF"},
      {Msg().Key(20, 6).str(), "illegal wire type 6"},
      {Msg().Key(f::kFamilyName, proto::kWireBytes).Raw("\x05\x01").str(), "unexpected EOF"},
      {Msg().Key(f::kFamilyName, proto::kWireBytes).Raw("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01").str(),
       "proto: bad byte length -1"},
      {std::string("\x0a\x80", 2), "unexpected EOF"},
      {std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11), "integer overflow"},
      {std::string("\x80\x80\x80\x80\x40", 5), "tag number out of range: 2147483648"},
  };
  for (const Case& c : cases) {
    // Adds the expected text to a failure report, which tells the cases of the loop apart.
    SCOPED_TRACE(c.err);
    // A new decoder and family for each case keep a failed decode from influencing the next one.
    decoder d;
    MetricFamily mf;
    Error err = d.unmarshalMetricFamilyInto(&mf, Bytes(c.bytes));
    EXPECT_EQ(err.Message(), c.err);
  }
}

// Decodes three labels in two metrics and then one label in one metric into the same family. The
// second decode needs no more room than the first, so clearing has to leave the vectors' buffers
// where they are.
TEST(DecoderTest, SmallerFamilyReusesStorage) {
  Msg big = testing::Family(
      "big", "", 0,
      {Msg().Sub(f::kMetricLabel, testing::Label("a", "1")).Sub(f::kMetricLabel, testing::Label("b", "2")),
       Msg().Sub(f::kMetricLabel, testing::Label("c", "3"))});
  Msg small = testing::Family("small", "", 0, {Msg().Sub(f::kMetricLabel, testing::Label("d", "4"))});
  std::string b1 = big.str(), b2 = small.str();
  decoder d;
  MetricFamily mf;
  ASSERT_FALSE(d.unmarshalMetricFamilyInto(&mf, Bytes(b1)));
  // Remembered as addresses for comparison only; the second decode overwrites what they point to.
  const LabelPair* storage = mf.store.labels.data();
  const Metric* metrics = mf.metrics.data();
  // Both strings are still alive here, though after this call the family refers only to the second
  // one.
  ASSERT_FALSE(d.unmarshalMetricFamilyInto(&mf, Bytes(b2)));
  ASSERT_EQ(mf.MetricCount(), 1u);
  EXPECT_EQ(mf.store.labels.data(), storage);
  EXPECT_EQ(mf.metrics.data(), metrics);
  // The label range has to start again at 0. If the store were not cleared, old labels would
  // remain in front and the buffer check above could fail as well.
  ASSERT_EQ(mf.Labels(mf.GetMetric(0)).size(), 1u);
  EXPECT_EQ(mf.Labels(mf.GetMetric(0))[0].name, "d");
  EXPECT_EQ(mf.name, "small");
}

// A null target is reported before any input is read, even for an empty body. Packed runs have no
// message name, so their error says "slice".
TEST(DecoderTest, NilTargets) {
  decoder d;
  std::string empty;
  EXPECT_EQ(d.unmarshalMetricFamilyInto(nullptr, Bytes(empty)).Message(), "cannot unmarshal into nil MetricFamily");
  EXPECT_EQ(d.unmarshalHistogramDeltaInto(nullptr, Bytes(empty)).Message(), "cannot unmarshal into nil slice");
}

}  // namespace
}  // namespace quorv::textparse

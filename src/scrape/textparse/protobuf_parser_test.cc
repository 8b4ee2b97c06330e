/*
 * Feeds hand-encoded protobuf bodies to the parser and compares what comes out, mostly as one line
 * of text per entry. Most tests go through WalkBoth(), which parses the same bytes from memory and
 * from a stream and requires equal results. Tests that need exact bits, view addresses, skipped
 * accessors or a particular reader drive ProtobufParser directly. The last test compares a
 * recorded protobuf scrape with its text counterpart.
 */
#include "scrape/textparse/protobuf_parser.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/proto/buffer.h"
#include "scrape/textparse/testing/exposition_encoder.h"
#include "scrape/textparse/testing/walk.h"

namespace quorv::textparse {
namespace {

namespace f = testing::field;
using testing::Delimited;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Family;
using testing::Format;
using testing::Label;
using testing::Msg;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A ts of 0 leaves the field out, which the parser reports as no timestamp.
Msg Counter(double v, std::initializer_list<Msg> labels = {}, int64_t ts = 0) {
  Msg m;
  for (const Msg& l : labels) m.Sub(f::kMetricLabel, l);
  m.Sub(f::kMetricCounter, Msg().Double(f::kValue, v));
  if (ts != 0) m.Varint(f::kMetricTimestampMs, static_cast<uint64_t>(ts));
  return m;
}

Msg HistogramMetric(const Msg& h, std::initializer_list<Msg> labels = {}) {
  Msg m;
  for (const Msg& l : labels) m.Sub(f::kMetricLabel, l);
  return m.Sub(f::kMetricHistogram, h);
}

// The walk in memory, and streamed through small reads and a small buffer, which must agree.
testing::Walked WalkBoth(const std::string& body, bool classic = false) {
  auto w = testing::WalkBody(Format::kProtobuf, body, classic);
  auto s = testing::WalkStream(Format::kProtobuf, body, 3, 8, classic);
  // These checks sit in the helper so that each test using it covers both input paths; the
  // in-memory result is the one returned.
  EXPECT_EQ(s.entries, w.entries);
  EXPECT_EQ(s.err, w.err);
  return w;
}

TEST(ProtobufParserTest, EndsAndTruncation) {
  EXPECT_EQ(WalkBoth("").err, "EOF");
  // One counter family gives three entries: HELP, TYPE and one SERIES. Several tests below count
  // or index entries on that basis.
  std::string one = Delimited(Family("a", "", 0, {Counter(1)}));
  auto w = WalkBoth(one + one.substr(0, 1));  // cut right after the next length prefix
  EXPECT_EQ(w.err, "EOF");
  // The three entries of the complete family must survive the cut that follows it.
  EXPECT_EQ(w.entries.size(), 3u);
  // A cut inside a long prefix ends normally as well.
  EXPECT_EQ(WalkBoth(one + "\x80\x80").err, "EOF");
  // A cut inside a message is an error.
  w = WalkBoth(one + one.substr(0, one.size() - 1));
  EXPECT_EQ(w.err, "unexpected EOF");
  // A caller that stops quietly on IsEOF() would otherwise take a truncated scrape for a complete
  // one.
  EXPECT_FALSE(IsEOF(w.error));
  // Five continuation bytes and a final 1 encode 1 << 35 in six bytes. That has to be refused as a
  // prefix, not used as a length.
  EXPECT_EQ(WalkBoth("\x80\x80\x80\x80\x80\x01").err, "protobufparse: invalid varint encountered");
}

TEST(ProtobufParserTest, FamiliesWithoutMetricsAreSkipped) {
  // Each zero byte is a length prefix of 0, hence an empty message and a family without metrics.
  // The name 1abc would fail the name check, but the loop in ReadFamily() passes over the family
  // before reaching it.
  std::string body = std::string(5, '\0') + Delimited(Family("1abc", "", 0, {})) + std::string(3, '\0');
  auto w = WalkBoth(body);
  EXPECT_THAT(w.entries, ElementsAre());
  EXPECT_EQ(w.err, "EOF");
}

TEST(ProtobufParserTest, FamilyChecks) {
  EXPECT_EQ(WalkBoth(Delimited(Family("1abc", "", 0, {Counter(1)}))).err, "invalid metric name: 1abc");
  EXPECT_EQ(WalkBoth(Delimited(Family("a", "\xff", 0, {Counter(1)}))).err, "invalid help for metric \"a\": \xff");
  // Types 0 to 5 are accepted, so 6 is the first value past the range.
  EXPECT_EQ(WalkBoth(Delimited(Family("a", "", 6, {Counter(1)}))).err, "unknown metric type for metric \"a\": 6");
  // Label errors surface later than the family checks above: HELP and TYPE have already been
  // returned when updateMetricBytes() looks at the first metric's labels.
  EXPECT_EQ(WalkBoth(Delimited(Family("a", "", 0, {Counter(1, {Label("1a", "x")})}))).err, "invalid label name: 1a");
  EXPECT_EQ(WalkBoth(Delimited(Family("a", "", 0, {Counter(1, {Label("b", "\xff")})}))).err,
            "invalid label value: \xff");
  // The name field is sent as a varint where a length-delimited string belongs, so this error
  // comes from the decoder, before the parser's own checks.
  EXPECT_EQ(WalkBoth(Delimited(Msg().Varint(f::kFamilyName, 1))).err,
            "wrong wire type = 0 for field Name in MetricFamily");
}

TEST(ProtobufParserTest, CountersGaugesUntyped) {
  // The first counter sends label b before a, while the expected entry has them sorted. The last
  // untyped metric is an empty message, which still gives a series, with value 0.
  std::string body =
      Delimited(Family("c", "", 0, {Counter(1, {Label("b", "2"), Label("a", "1")}, 1700), Counter(2)})) +
      Delimited(Family("g", "Gauge help.", 1, {Msg().Sub(f::kMetricGauge, Msg().Double(f::kValue, -3))})) +
      Delimited(Family("u", "", 3, {Msg().Sub(f::kMetricUntyped, Msg().Double(f::kValue, 4)), Msg()}));
  auto w = WalkBoth(body);
  EXPECT_THAT(w.entries, ElementsAre("HELP c ", "TYPE c counter", "SERIES {__name__=\"c\",a=\"1\",b=\"2\"} 1 @1700",
                                     "SERIES {__name__=\"c\"} 2", "HELP g Gauge help.", "TYPE g gauge",
                                     "SERIES {__name__=\"g\"} -3", "HELP u ", "TYPE u unknown",
                                     "SERIES {__name__=\"u\"} 4", "SERIES {__name__=\"u\"} 0"));
  EXPECT_EQ(w.err, "EOF");
}

TEST(ProtobufParserTest, ValuesKeepTheirBits) {
  // Whatever NaN a target sends (the staleness marker included) arrives bit for bit.
  for (uint64_t bits : {uint64_t{0x7ff0000000000002}, uint64_t{0x7ff8000000000001}, uint64_t{0xfff8000000000000}}) {
    std::string body = Delimited(
        Family("g", "", 1, {Msg().Sub(f::kMetricGauge, Msg().Double(f::kValue, std::bit_cast<double>(bits)))}));
    // The parser is driven by hand because entries rendered as text would not show which NaN
    // arrived.
    ProtobufParser p(body, false, {});
    ASSERT_EQ(*p.Next(), Entry::kHelp);
    ASSERT_EQ(*p.Next(), Entry::kType);
    ASSERT_EQ(*p.Next(), Entry::kSeries);
    // NaN compares unequal even to itself, so the bits are compared as integers.
    EXPECT_EQ(std::bit_cast<uint64_t>(p.Series().value), bits);
  }
}

TEST(ProtobufParserTest, SeriesTextAndViews) {
  std::string body = Delimited(Family("c", "", 0, {Counter(1, {Label("a", "xyz")})}));
  ProtobufParser p(body, false, {});
  ASSERT_EQ(*p.Next(), Entry::kHelp);
  EXPECT_EQ(p.Help().metric, "c");
  ASSERT_EQ(*p.Next(), Entry::kType);
  EXPECT_EQ(p.Type().metric, "c");
  ASSERT_EQ(*p.Next(), Entry::kSeries);
  // The literal is split because a hex escape takes in all hex digits that follow: in one piece,
  // \xff and the label name a would be read as a single escape.
  EXPECT_EQ(p.Series().series,
            "c\xff"
            "a\xff"
            "xyz");
  EXPECT_FALSE(p.Series().timestamp.has_value());
  LabelViews lbls;
  p.MetricNoAlloc(lbls);
  // The __name__ entry sorts before a, which puts the label from the body at index 1.
  ASSERT_EQ(lbls.size(), 2u);
  // Label texts are views of the body itself.
  EXPECT_EQ(lbls[1].value.data(), body.data() + body.find("xyz"));
}

TEST(ProtobufParserTest, Summaries) {
  // s1 has two quantiles and gives four series. s2 has none and no sum, so it ends after _count
  // and an _sum of 0. Having s2 second also shows that the quantile label of s1 does not carry
  // over.
  Msg s1 = Msg().Sub(f::kMetricSummary, Msg()
                                            .Varint(f::kSummaryCount, 10)
                                            .Double(f::kSummarySum, 2.5)
                                            .Sub(f::kSummaryQuantile, testing::Quantile(0.5, 0.1))
                                            .Sub(f::kSummaryQuantile, testing::Quantile(0.99, 0.9)));
  Msg s2 = Msg().Sub(f::kMetricLabel, Label("x", "y")).Sub(f::kMetricSummary, Msg().Varint(f::kSummaryCount, 1));
  auto w = WalkBoth(Delimited(Family("s", "", 2, {s1, s2})));
  EXPECT_THAT(
      w.entries,
      ElementsAre("HELP s ", "TYPE s summary", "SERIES {__name__=\"s_count\"} 10", "SERIES {__name__=\"s_sum\"} 2.5",
                  "SERIES {__name__=\"s\",quantile=\"0.5\"} 0.1", "SERIES {__name__=\"s\",quantile=\"0.99\"} 0.9",
                  "SERIES {__name__=\"s_count\",x=\"y\"} 1", "SERIES {__name__=\"s_sum\",x=\"y\"} 0"));
}

TEST(ProtobufParserTest, ClassicHistograms) {
  // ClassicBucket takes the cumulative count first, then the upper bound. h1 has no +Inf bucket,
  // so one is added with the sample count, 5.
  Msg h1 = Msg()
               .Varint(f::kHistCount, 5)
               .Double(f::kHistSum, 7.5)
               .Sub(f::kHistBucket, testing::ClassicBucket(1, 1))
               .Sub(f::kHistBucket, testing::ClassicBucket(3, 2.5));
  // h2 uses float counts and brings its own +Inf bucket, which ends the metric at that point.
  Msg h2 = Msg()
               .Double(f::kHistCountFloat, 2.5)
               .Sub(f::kHistBucket, Msg().Double(f::kBucketUpperBound, kInf).Double(f::kBucketCountFloat, 2.5))
               .Sub(f::kHistBucket, testing::ClassicBucket(9, 1e6));  // after +Inf: not produced
  auto w = WalkBoth(Delimited(Family("h", "", 4, {HistogramMetric(h1), HistogramMetric(h2, {Label("a", "b")})})));
  EXPECT_THAT(
      w.entries,
      ElementsAre("HELP h ", "TYPE h histogram", "SERIES {__name__=\"h_count\"} 5", "SERIES {__name__=\"h_sum\"} 7.5",
                  "SERIES {__name__=\"h_bucket\",le=\"1.0\"} 1", "SERIES {__name__=\"h_bucket\",le=\"2.5\"} 3",
                  "SERIES {__name__=\"h_bucket\",le=\"+Inf\"} 5", "SERIES {__name__=\"h_count\",a=\"b\"} 2.5",
                  "SERIES {__name__=\"h_sum\",a=\"b\"} 0", "SERIES {__name__=\"h_bucket\",a=\"b\",le=\"+Inf\"} 2.5"));
  // A gauge histogram names its series the same way.
  w = WalkBoth(Delimited(Family("g", "", 5, {HistogramMetric(Msg().Varint(f::kHistCount, 1))})));
  EXPECT_THAT(w.entries, ElementsAre("HELP g ", "TYPE g gaugehistogram", "SERIES {__name__=\"g_count\"} 1",
                                     "SERIES {__name__=\"g_sum\"} 0", "SERIES {__name__=\"g_bucket\",le=\"+Inf\"} 1"));
}

// The classic bucket is an addition: the spans, zero threshold and zero count make the histogram
// native with or without it.
Msg NativeHistogram(bool with_classic) {
  // The positive spans cover bucket indexes 0, 1, 3 and 4, and the deltas 1, -1, 0, 2 give them
  // counts 1, 0, 0, 2. Dropping the empty ones leaves indexes 0 and 4, so the tests expect
  // pos=[0:1 3:1][1 1]: the second span starts 3 past the end of the first, and the second delta
  // is 2 - 1 = 1.
  Msg h = Msg()
              .Varint(f::kHistCount, 6)
              .Double(f::kHistSum, 12)
              .Zigzag(f::kHistSchema, 3)
              .Double(f::kHistZeroThreshold, 0.001)
              .Varint(f::kHistZeroCount, 1)
              // Buckets 0..3 with counts 1, 0, 0, 2; 0 and 3 also touch spans of their own: compaction merges and
              // trims them.
              .Sub(f::kHistPosSpan, testing::Span(0, 2))
              .Sub(f::kHistPosSpan, testing::Span(1, 2))
              .PackedZigzag(f::kHistPosDelta, {1, -1, 0, 2})
              .Sub(f::kHistNegSpan, testing::Span(-1, 1))
              .Zigzag(f::kHistNegDelta, 2);
  if (with_classic) h.Sub(f::kHistBucket, testing::ClassicBucket(4, 0.5));
  return h;
}

TEST(ProtobufParserTest, NativeHistograms) {
  // The float form carries absolute counts. Span (2, 3) covers indexes 2 to 4 with 1.5, 0 and 2;
  // without the empty middle bucket it splits into 2:1 and 1:1.
  Msg fh = Msg()
               .Double(f::kHistCountFloat, 3.5)
               .Double(f::kHistSum, 1)
               .Sub(f::kHistPosSpan, testing::Span(2, 3))
               .PackedDouble(f::kHistPosCount, {1.5, 0, 2});
  // The third metric has a timestamp and no histogram message at all, so its entry is built from
  // the shared empty histogram.
  std::string body = Delimited(Family("n", "", 4,
                                      {HistogramMetric(NativeHistogram(true), {Label("a", "1")}), HistogramMetric(fh),
                                       Msg().Varint(f::kMetricTimestampMs, 5)}));
  auto w = WalkBoth(body);
  EXPECT_THAT(
      w.entries,
      ElementsAre(
          "HELP n ", "TYPE n histogram",
          "HISTOGRAM {__name__=\"n\",a=\"1\"} int hint=0 schema=3 zt=0.001 zc=1 count=6 sum=12 pos=[0:1 3:1][1 1] "
          "neg=[-1:1][2]",
          "HISTOGRAM {__name__=\"n\"} float hint=0 schema=0 zt=0 zc=0 count=3.5 sum=1 pos=[2:1 1:1][1.5 2] neg=[][]",
          // A later classic (empty) metric in a native family still is a histogram entry.
          "HISTOGRAM {__name__=\"n\"} int hint=0 schema=0 zt=0 zc=0 count=0 sum=0 pos=[][] neg=[][] @5"));

  // With classic parsing, a native histogram with classic buckets is followed by its classic series.
  w = WalkBoth(body, true);
  // Only the first metric has classic buckets, so it alone is replayed: _count, _sum, le 0.5 and
  // the added +Inf with the sample count 6. The walk then has to return to histogram entries for
  // the other two.
  EXPECT_THAT(w.entries,
              ElementsAreArray({
                  "HELP n ",
                  "TYPE n histogram",
                  "HISTOGRAM {__name__=\"n\",a=\"1\"} int hint=0 schema=3 zt=0.001 zc=1 count=6 sum=12 "
                  "pos=[0:1 3:1][1 1] neg=[-1:1][2]",
                  "SERIES {__name__=\"n_count\",a=\"1\"} 6",
                  "SERIES {__name__=\"n_sum\",a=\"1\"} 12",
                  "SERIES {__name__=\"n_bucket\",a=\"1\",le=\"0.5\"} 4",
                  "SERIES {__name__=\"n_bucket\",a=\"1\",le=\"+Inf\"} 6",
                  "HISTOGRAM {__name__=\"n\"} float hint=0 schema=0 zt=0 zc=0 count=3.5 sum=1 "
                  "pos=[2:1 1:1][1.5 2] neg=[][]",
                  "HISTOGRAM {__name__=\"n\"} int hint=0 schema=0 zt=0 zc=0 count=0 sum=0 pos=[][] neg=[][] @5",
              }));

  // Gauge histograms carry the gauge hint.
  w = WalkBoth(Delimited(Family("g", "", 5, {HistogramMetric(NativeHistogram(false))})));
  // Checked with ASSERT because the next line indexes entries[2].
  ASSERT_EQ(w.entries.size(), 3u);
  EXPECT_THAT(w.entries[2], ::testing::StartsWith("HISTOGRAM {__name__=\"g\"} int hint=3 "));
}

TEST(ProtobufParserTest, WhatMakesAHistogramNative) {
  // Neither spans, nor a zero threshold, nor an integer zero count: classic, whatever the float zero count.
  Msg classic = Msg().Varint(f::kHistCount, 1).Double(f::kHistZeroCountFloat, 3);
  EXPECT_EQ(WalkBoth(Delimited(Family("h", "", 4, {HistogramMetric(classic)}))).entries[2],
            "SERIES {__name__=\"h_count\"} 1");
  // Each message has exactly one native trait. The span has length 0, which shows that its
  // presence is enough, even when it covers no bucket.
  for (const Msg& native : {Msg().Double(f::kHistZeroThreshold, 0.1), Msg().Varint(f::kHistZeroCount, 1),
                            Msg().Sub(f::kHistNegSpan, testing::Span(0, 0))}) {
    EXPECT_THAT(WalkBoth(Delimited(Family("h", "", 4, {HistogramMetric(native)}))).entries[2],
                ::testing::StartsWith("HISTOGRAM"));
  }
  // Only the first metric decides: a native metric in a classic family gives classic series.
  auto w = WalkBoth(Delimited(Family("h", "", 4, {HistogramMetric(classic), HistogramMetric(NativeHistogram(false))})));
  // The classic metric takes indexes 2 to 4 (_count, _sum and the added +Inf bucket), so index 5
  // is the _count of the native one, 6.
  EXPECT_EQ(w.entries[5], "SERIES {__name__=\"h_count\"} 6");
}

TEST(ProtobufParserTest, SkippingValuesKeepsTheWalk) {
  // A caller that only wants native histograms never asks for values; the walk must still end each summary.
  std::string body = Delimited(Family("s", "", 2, {Msg().Sub(f::kMetricSummary, Msg()), Msg()})) +
                     Delimited(Family("c", "", 0, {Counter(1)}));
  ProtobufParser p(body, false, {});
  std::vector<Entry> kinds;
  // Series() is deliberately not called in this loop. If fields_done_ were set there, the walk
  // would not leave the first summary.
  for (;;) {
    auto e = p.Next();
    if (!e) {
      EXPECT_TRUE(IsEOF(e.error()));
      break;
    }
    kinds.push_back(*e);
  }
  // HELP and TYPE, then _count and _sum for each of two metrics, then the three entries of the
  // counter family.
  EXPECT_EQ(kinds.size(), 2u + 4u + 3u);
}

TEST(ProtobufParserTest, MessageLengthLimit) {
  ParserOptions opts;
  opts.max_message_bytes = 100;
  // The help text alone is 200 bytes, so the message is over the limit of 100 whatever its other
  // fields take.
  std::string big = Delimited(Family("a", std::string(200, 'h'), 0, {Counter(1)}));
  auto w = testing::WalkBody(Format::kProtobuf, big, false, opts);
  EXPECT_THAT(w.err, ::testing::HasSubstr("exceeds the limit of 100 bytes"));
  // The type is checked as well as the text, so callers can pick this error out with errors::As.
  EXPECT_NE(errors::As<ParserErr>(w.error), nullptr);

  // A prefix claiming far more than the body holds: no buffer of the claimed size is made.
  proto::Buffer prefix;
  // The prefix announces 62,914,560 bytes and 1,000 follow. The expected error is about the
  // missing data, not the limit, so the claim has to stay within the default maximum.
  prefix.EncodeVarint(60u << 20);
  std::string lying = std::string(prefix.View()) + std::string(1000, 'x');
  w = testing::WalkBody(Format::kProtobuf, lying);
  EXPECT_EQ(w.err, "unexpected EOF");
  testing::ChunkedReader r(lying, 1 << 20);
  // The scratch buffer starts at 16 bytes and may grow with the data received, but has to end
  // below 64 KiB, far from the claimed size.
  std::vector<char> scratch(16);
  ProtobufParser p(&r, &scratch, false, {});
  EXPECT_EQ(testing::Walk(p).err, "unexpected EOF");
  EXPECT_LT(scratch.size(), 64u << 10);
}

TEST(ProtobufParserTest, ReadFailureIsTheRootCause) {
  const Error boom = errors::Plain("connection reset");
  std::string body = Delimited(Family("a", "", 0, {Counter(1)})) + Delimited(Family("b", "", 0, {Counter(1)}));
  testing::ChunkedReader r(body, 4);
  // Three bytes before the end lies inside the second message, so the first family is complete and
  // gives its three entries before the failure.
  r.FailAt(body.size() - 3, boom);
  std::vector<char> scratch(8);
  ProtobufParser p(&r, &scratch, false, {});
  auto w = testing::Walk(p);
  EXPECT_EQ(w.entries.size(), 3u);
  // The reader's error may be wrapped on its way out, but it must still be found at the root and
  // not be replaced by an end-of-input error.
  EXPECT_EQ(errors::RootCause(w.error), boom);
}

// The same exporter, scraped once as text and once as protobuf, exposes the same series.
TEST(ProtobufParserTest, NodeExporterMatchesItsTextOutput) {
  // Keeps the label part of each series: SERIES {__name__="c"} 2 becomes {__name__="c"}. The 7 is
  // the length of the word and its space, and cutting at the last space leaves spaces inside label
  // values alone. An entry with a timestamp has one more space and would keep its value.
  auto labels_of = [](const testing::Walked& w) {
    std::set<std::string> out;
    for (const auto& e : w.entries) {
      if (e.starts_with("SERIES ")) out.insert(e.substr(7, e.rfind(' ') - 7));
    }
    return out;
  };
  auto pb = WalkBoth(testing::ReadTestdata("node_exporter.pb"));
  auto text = testing::WalkBody(Format::kPrometheus, testing::ReadTestdata("node_exporter.prom"));
  ASSERT_EQ(pb.err, "EOF");
  ASSERT_EQ(text.err, "EOF");
  // Sets make the comparison independent of the order in which the two formats list their series.
  auto a = labels_of(pb), b = labels_of(text);
  // The one known difference: the text output writes whole quantiles as "0" and "1", while quantile and le labels
  // made from protobuf values follow OpenMetrics ("0.0", "1.0").
  for (const char* q : {"0", "1"}) {
    // Doubled braces are fmt's escape for a single one, so both strings end in "} like the entries
    // they must match.
    std::string from = fmt::format("go_gc_duration_seconds\",quantile=\"{}\"}}", q);
    std::string to = fmt::format("go_gc_duration_seconds\",quantile=\"{}.0\"}}", q);
    // Requiring exactly one erased element makes the test fail if the text side stops having this
    // series, instead of just inserting the new form.
    ASSERT_EQ(b.erase("{__name__=\"" + from), 1u);
    b.insert("{__name__=\"" + to);
  }
  // Two empty sets would be equal too; this makes sure there is something to compare.
  EXPECT_GT(a.size(), 500u);
  std::vector<std::string> only_pb, only_text;
  // Taken in both directions, so a failure lists the series missing on each side. set_difference
  // needs sorted input, which std::set provides.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_pb));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_text));
  EXPECT_THAT(only_pb, ElementsAre());
  EXPECT_THAT(only_text, ElementsAre());
  // labels_of() drops everything but series, so the metric type is checked separately.
  EXPECT_THAT(pb.entries, ::testing::Contains("TYPE node_cpu_seconds_total counter"));
}

}  // namespace
}  // namespace quorv::textparse

/*
 * Pins down what the series encoders write, in three ways. Some tests compare the builder's raw
 * bytes with hand-written hex, which fixes field order and omitted fields; others parse those
 * bytes with the generated protobuf classes, which shows that the hand-written keys agree with the
 * schema. The last way feeds the same series to two encoders, once as ordinary labels and once as
 * ready label messages, and wants identical bytes, since the two inputs can take different paths
 * through the encoder. A deliberate change of field order breaks the hex tests but not the parsed
 * ones.
 */
#include "delivery/appender/series_encoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/labels/labels.h"
#include "legacyprompb/remote.pb.h"
#include "model/appender.h"
#include "model/histogram/histogram.h"
#include "prompb/remote.pb.h"
#include "wire/testing/hex.h"

namespace quorv::delivery::appender {
namespace {

using labels::Label;
using FloatHistogram = model::histogram::FloatHistogram;
using IntHistogram = model::histogram::Histogram;
using wire::testing::Hex;
using wire::testing::ToHex;

// The length is passed along because the bytes contain zeros, at which a string built from the
// pointer alone would end.
std::string Bytes(const proto::RepeatedMessageBuilder& b) {
  auto raw = b.RawBytes();
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// The builder's bytes are parsed with nothing added, since they already are a request body. A
// failed parse is only recorded, as ASSERT macros cannot be used in a function that returns a
// value; callers therefore assert the number of series before they index into the request.
quorvprometheus::WriteRequest Decode(const proto::RepeatedMessageBuilder& b) {
  quorvprometheus::WriteRequest req;
  EXPECT_TRUE(req.ParseFromString(Bytes(b)));
  return req;
}

wire::Duration Interval(int64_t seconds, int32_t nanos) {
  wire::Duration d;
  d.seconds = seconds;
  d.nanos = nanos;
  return d;
}

// Three encoders, one per form, so that each hex string holds a single series and the settings of
// one do not reach the next.
TEST(SeriesEncoderTest, WritesTheDocumentedBytes) {
  ProtoV1Encoder enc;
  enc.SetScrapeInterval(Interval(30, 0));
  MetricTypeWithSource gauge;
  gauge.prom_type = quorvprometheus::GAUGE;
  // The address label must be missing from the output. The length 0x34 is 52: 3 bytes of type, 16
  // and 10 for the two kept labels, 18 for the sample and 5 for the interval.
  std::vector<Label> ls = {{"__name__", "up"}, {"__address__", "x"}, {"job", "a"}};
  ASSERT_TRUE(enc.AddFloatSeries(gauge, ls, 1700000000000, 1));
  EXPECT_EQ(ToHex(Bytes(enc.SeriesBuffer())),
            ToHex(Hex("0A 34 C8 3E 02 0A 0E 0A 08 5F 5F 6E 61 6D 65 5F 5F 12 02 75 70 0A 08 0A 03 6A 6F 62 12 01 61 "
                      "12 10 09 00 00 00 00 00 00 F0 3F 10 80 D0 95 FF BC 31 8A 3F 02 08 1E")));

  // A zero value drops the nine value bytes, so the sample shrinks to 12 02 10 05. With the type,
  // the source, a 15-byte label and the staleness flag the series has 3 + 3 + 15 + 4 + 3 = 28
  // bytes, the 0x1C of its length.
  ProtoV1Encoder stale;
  stale.SetStalenessMarkersEnabled(true);
  ASSERT_TRUE(
      stale.Add(kExposureOpenMetrics, model::MetricType::kCounter, labels::Labels::FromStrings("__name__", "c"), 5, 0));
  EXPECT_EQ(ToHex(Bytes(stale.SeriesBuffer())),
            ToHex(Hex("0A 1C C8 3E 01 E8 3E 02 0A 0D 0A 08 5F 5F 6E 61 6D 65 5F 5F 12 01 63 12 02 10 05 F0 3E 01")));

  ProtoV1Encoder hist;
  IntHistogram h;
  h.zero_threshold = 0.001;
  h.zero_count = 1;
  h.count = 3;
  h.sum = 5.5;
  h.positive_spans = {{0, 2}};
  // Integer buckets are deltas: 1 and then 0 mean one observation in each bucket, which with the
  // one in the zero bucket gives the count of 3. Zigzag turns them into 02 and 00, the last two
  // bytes of the expected series.
  h.positive_buckets = {1, 0};
  // The unused form needs a typed null pointer, because the template cannot deduce its histogram
  // type from a bare nullptr. Labels come first here, unlike in a float series, where the type
  // fields do.
  ASSERT_TRUE(hist.AddHistogram(0, model::MetricType::kHistogram, labels::Labels::FromStrings("__name__", "h"), 1000,
                                &h, static_cast<const FloatHistogram*>(nullptr)));
  EXPECT_EQ(ToHex(Bytes(hist.SeriesBuffer())),
            ToHex(Hex("0A 3E 0A 0D 0A 08 5F 5F 6E 61 6D 65 5F 5F 12 01 68 C8 3E 03 A8 3F 01 22 27 19 00 00 00 00 00 "
                      "00 16 40 20 00 29 FC A9 F1 D2 4D 62 50 3F 5A 04 08 00 10 02 70 00 78 E8 07 08 03 30 01 62 02 "
                      "02 00")));
}

// The seconds are written whenever either part is nonzero, so a quarter of a second starts with 08
// 00, while the nanoseconds appear only when they are not 0. A zero interval and an absent one
// must both come out as no bytes at all.
TEST(SeriesEncoderTest, ScrapeIntervalBytes) {
  struct Case {
    std::optional<wire::Duration> interval;
    std::string want;
  } cases[] = {
      {Interval(30, 0), "08 1E"},
      {Interval(1, 500000000), "08 01 10 80 CA B5 EE 01"},
      {Interval(0, 250000000), "08 00 10 80 E5 9A 77"},
      {Interval(0, 0), ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ProtoV1Encoder enc;
    enc.SetScrapeInterval(c.interval);
    auto b = enc.ScrapeIntervalBytes();
    EXPECT_EQ(ToHex(std::string(b.begin(), b.end())), ToHex(Hex(c.want)));
    // The interval reaches a series through the trailer, which is built apart from the bytes
    // checked above, so a whole series is written and parsed as well.
    ASSERT_TRUE(enc.Add(0, model::MetricType::kGauge, labels::Labels::FromStrings("__name__", "m"), 1, 2));
    auto req = Decode(enc.SeriesBuffer());
    ASSERT_EQ(req.timeseries_size(), 1);
    EXPECT_EQ(req.timeseries(0).has_scrape_interval(), !c.want.empty());
    // This also holds for the zero interval, whose field is missing from the series: protobuf then
    // returns a default message with both parts 0.
    if (c.interval) {
      EXPECT_EQ(req.timeseries(0).scrape_interval().seconds(), c.interval->seconds);
      EXPECT_EQ(req.timeseries(0).scrape_interval().nanos(), c.interval->nanos);
    }
  }
}

TEST(SeriesEncoderTest, FloatSeriesAgreeWithTheSchema) {
  ProtoV1Encoder enc;
  enc.SetStalenessMarkersEnabled(true);
  enc.SetScrapeInterval(Interval(15, 0));
  // A NaN never compares equal, not even to itself, so the test keeps a known bit pattern and
  // compares bits after the round trip.
  const double stale_nan = std::bit_cast<double>(uint64_t{0x7ff0000000000002});
  // Covers the edges of the label filter. Names with two leading underscores go, except the metric
  // name and the source label; one underscore followed by a letter stays, and so does a name too
  // short to have two. An empty value does not remove a label.
  std::vector<Label> ls = {{"__address__", "10.0.0.1:9100"},
                           {"__meta_kubernetes_pod", "p"},
                           {"__mx_source__", "s"},
                           {"__name__", "m"},
                           {"_single", "kept"},
                           {"_", "short"},
                           {"empty", ""}};
  ASSERT_TRUE(enc.Add(1, model::MetricType::kCounter, ls, -5, stale_nan));
  ASSERT_TRUE(enc.Add(0, model::MetricType::kUnknown, std::vector<Label>{{"__scheme__", "http"}}, 7, -0.0));
  // These fields go to the encoder directly instead of being derived from an exposition format and
  // a family type, which is the only way here to set an MX type or a canonical type. Unit and help
  // are filled in so that their absence from the output means something.
  MetricTypeWithSource t{quorvprometheus::SIGNALFX,
                         quorvprometheus::SUMMARY,
                         quorvprometheus::MX_TIMER,
                         canonmetric::DELTA_COUNTER,
                         "seconds",
                         "help text"};
  // The staleness flag and the interval set at the top belong to the encoder rather than to a
  // series, so they end this series as well.
  ASSERT_TRUE(enc.AddFloatSeries(t, labels::Labels::FromStrings("__name__", "sfx"), 1, 2.5));

  auto req = Decode(enc.SeriesBuffer());
  ASSERT_EQ(req.timeseries_size(), 3);
  // The builder counts messages on its own, apart from the bytes, so the count is checked against
  // the parsed request.
  EXPECT_EQ(enc.SeriesBuffer().NumMessages(), 3);

  const auto& a = req.timeseries(0);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& l : a.labels()) got.emplace_back(l.name(), l.value());
  // Compared as a sequence, so the kept labels must also stay in the order in which they were
  // given.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"__mx_source__", "s"}, {"__name__", "m"}, {"_single", "kept"}, {"_", "short"}, {"empty", ""}}));
  ASSERT_EQ(a.samples_size(), 1);
  EXPECT_EQ(std::bit_cast<uint64_t>(a.samples(0).value()), 0x7ff0000000000002u);
  // A negative timestamp goes out as its 64-bit two's complement and must come back with its sign.
  EXPECT_EQ(a.samples(0).timestamp(), -5);
  EXPECT_EQ(a.type(), quorvprometheus::COUNTER);
  EXPECT_EQ(a.source(), quorvprometheus::OPEN_METRICS);
  EXPECT_TRUE(a.staleness_markers_enabled());
  EXPECT_EQ(a.scrape_interval().seconds(), 15);

  // Every label dropped, a negative zero and a type name in the wrong case: no labels, no value, no type.
  const auto& b = req.timeseries(1);
  EXPECT_EQ(b.labels_size(), 0);
  EXPECT_EQ(b.samples(0).value(), 0);
  EXPECT_EQ(b.type(), quorvprometheus::UNKNOWN);
  EXPECT_EQ(b.source(), quorvprometheus::PROMETHEUS);

  const auto& c = req.timeseries(2);
  EXPECT_EQ(c.type(), quorvprometheus::SUMMARY);
  EXPECT_EQ(c.mx_type(), quorvprometheus::MX_TIMER);
  EXPECT_EQ(c.source(), quorvprometheus::SIGNALFX);
  EXPECT_EQ(c.canonical_metric_type(), canonmetric::DELTA_COUNTER);
  EXPECT_TRUE(c.unit().empty());
  EXPECT_TRUE(c.help().empty());
  EXPECT_EQ(c.samples(0).value(), 2.5);
}

TEST(SeriesEncoderTest, ZeroValueAndNegativeTimestampBytes) {
  ProtoV1Encoder enc;
  // The sample body is one key byte and ten varint bytes, 11 or 0x0B; with its own key and length
  // it makes the 13 or 0x0D of the series. Unknown type and Prometheus source are both 0 and add
  // nothing.
  ASSERT_TRUE(enc.Add(0, model::MetricType::kUnknown, std::vector<Label>{}, -1, 0));
  // Series: sample element with the ten-byte varint of -1 and no value.
  EXPECT_EQ(ToHex(Bytes(enc.SeriesBuffer())), ToHex(Hex("0A 0D 12 0B 10 FF FF FF FF FF FF FF FF FF 01")));
  // The same encoder is used again after the reset, and the next expected string holds only the
  // new series, so bytes left over from the first would show.
  enc.Reset();
  EXPECT_EQ(enc.Size(), 0u);
  EXPECT_EQ(enc.SeriesBuffer().NumMessages(), 0);
  ASSERT_TRUE(enc.Add(0, model::MetricType::kUnknown, std::vector<Label>{}, 3, 0));
  EXPECT_EQ(ToHex(Bytes(enc.SeriesBuffer())), ToHex(Hex("0A 04 12 02 10 03")));
}

// Puts the integer and the float form side by side, because they treat zeros differently: the
// integer form leaves out a zero count, the float form writes its counts whatever they are.
TEST(SeriesEncoderTest, HistogramForms) {
  IntHistogram h;
  h.counter_reset_hint = model::histogram::CounterResetHint::kNotCounterReset;
  h.schema = -3;
  h.sum = -0.0;  // a negative zero has bits and is written
  // Offsets are signed and written in zigzag form, so -2 becomes 3. The second span is all zeros
  // and must still come out as an element, or the later spans of a real histogram would move up.
  h.negative_spans = {{-2, 1}, {0, 0}};
  h.negative_buckets = {-4};
  h.positive_spans = {{3, 2}};
  // Deltas may be negative: 5 and then -7 are written as zigzag 10 and 13.
  h.positive_buckets = {5, -7};

  FloatHistogram fh;
  fh.counter_reset_hint = model::histogram::CounterResetHint::kGaugeType;
  fh.schema = 1;
  // NaN compares unequal to 0, so the threshold counts as set and is written.
  fh.zero_threshold = std::nan("");
  fh.positive_spans = {{1, 1}};
  fh.positive_buckets = {4.5};

  FloatHistogram empty_float;

  ProtoV1Encoder enc;
  enc.SetStalenessMarkersEnabled(true);
  enc.SetScrapeInterval(Interval(30, 0));  // never written into a histogram series
  std::vector<Label> ls = {{"__name__", "h"}};
  ASSERT_TRUE(
      enc.AddHistogram(1, model::MetricType::kHistogram, ls, 10, &h, static_cast<const FloatHistogram*>(nullptr)));
  ASSERT_TRUE(
      enc.AddHistogram(0, model::MetricType::kGaugeHistogram, ls, 20, static_cast<const IntHistogram*>(nullptr), &fh));
  ASSERT_TRUE(enc.AddHistogram(0, model::MetricType::kUnknown, ls, 30, static_cast<const IntHistogram*>(nullptr),
                               &empty_float));

  auto req = Decode(enc.SeriesBuffer());
  ASSERT_EQ(req.timeseries_size(), 3);
  for (const auto& ts : req.timeseries()) {
    // The version is written for each histogram series, whichever form it has and whatever its
    // type.
    EXPECT_EQ(ts.exponential_histogram_version(), quorvprometheus::TRUSTED_EXPONENTIAL_HISTOGRAM);
    EXPECT_FALSE(ts.has_scrape_interval());
    EXPECT_EQ(ts.samples_size(), 0);
    EXPECT_TRUE(ts.staleness_markers_enabled());
    ASSERT_EQ(ts.histograms_size(), 1);
  }

  const auto& a = req.timeseries(0);
  EXPECT_EQ(a.type(), quorvprometheus::HISTOGRAM);
  EXPECT_EQ(a.source(), quorvprometheus::OPEN_METRICS);
  const auto& ah = a.histograms(0);
  // The count is a oneof in the schema, with an integer and a float member, so a field that was
  // left out shows as an unset case rather than as a plain 0.
  EXPECT_EQ(ah.count_case(), quorvprometheus::Histogram::COUNT_NOT_SET);  // count 0 is left out
  EXPECT_EQ(ah.zero_count_case(), quorvprometheus::Histogram::ZERO_COUNT_NOT_SET);
  EXPECT_TRUE(std::signbit(ah.sum()));
  EXPECT_EQ(ah.schema(), -3);
  ASSERT_EQ(ah.negative_spans_size(), 2);
  EXPECT_EQ(ah.negative_spans(0).offset(), -2);
  EXPECT_EQ(ah.negative_spans(1).length(), 0u);
  EXPECT_EQ(std::vector<int64_t>(ah.negative_deltas().begin(), ah.negative_deltas().end()), std::vector<int64_t>{-4});
  EXPECT_EQ(std::vector<int64_t>(ah.positive_deltas().begin(), ah.positive_deltas().end()),
            (std::vector<int64_t>{5, -7}));
  // The encoder writes the hint's number as it is, so this and the gauge check below hold only
  // while the model's enumeration and the schema's give these hints the same numbers.
  EXPECT_EQ(ah.reset_hint(), quorvprometheus::Histogram::NO);
  EXPECT_EQ(ah.timestamp(), 10);

  const auto& b = req.timeseries(1);
  EXPECT_EQ(b.type(), quorvprometheus::GAUGE_HISTOGRAM);
  EXPECT_EQ(b.source(), quorvprometheus::PROMETHEUS);
  const auto& bh = b.histograms(0);
  EXPECT_EQ(bh.count_case(), quorvprometheus::Histogram::kCountFloat);
  EXPECT_EQ(bh.zero_count_case(), quorvprometheus::Histogram::kZeroCountFloat);
  EXPECT_TRUE(std::isnan(bh.zero_threshold()));
  // Each float bucket is written with its own key rather than as one packed run; protobuf parsers
  // accept both forms for a repeated number.
  EXPECT_EQ(std::vector<double>(bh.positive_counts().begin(), bh.positive_counts().end()), std::vector<double>{4.5});
  EXPECT_EQ(bh.reset_hint(), quorvprometheus::Histogram::GAUGE);

  // An empty float histogram still carries both counts, as zeros, and no bucket elements.
  const auto& c = req.timeseries(2);
  EXPECT_EQ(c.type(), quorvprometheus::UNKNOWN);
  const auto& ch = c.histograms(0);
  EXPECT_EQ(ch.count_case(), quorvprometheus::Histogram::kCountFloat);
  EXPECT_EQ(ch.zero_count_case(), quorvprometheus::Histogram::kZeroCountFloat);
  EXPECT_EQ(ch.positive_counts_size() + ch.negative_counts_size() + ch.positive_spans_size(), 0);
}

// The legacy writer puts the type fields after the sample, and it drops the source label that the
// current writer keeps: three labels go in and two come out.
TEST(SeriesEncoderTest, LegacySeries) {
  LegacyEncoder enc;
  enc.SetStalenessMarkersEnabled(true);
  std::vector<Label> ls = {{"__mx_source__", "statsd"}, {"__name__", "m"}, {"job", "j"}};
  ASSERT_TRUE(enc.Add(1, model::MetricType::kGauge, ls, 5, 1));
  EXPECT_EQ(ToHex(Bytes(enc.SeriesBuffer())),
            ToHex(Hex("0A 2E 0A 0D 0A 08 5F 5F 6E 61 6D 65 5F 5F 12 01 6D 0A 08 0A 03 6A 6F 62 12 01 6A "
                      "12 0B 09 00 00 00 00 00 00 F0 3F 10 05 B0 06 02 18 02 B8 06 01")));
  // Without OpenMetrics and with an unknown type neither field is written, and the parsed defaults
  // below must mean the same.
  ASSERT_TRUE(enc.Add(0, model::MetricType::kUnknown, ls, 6, 0));

  mxprometheus::WriteRequest req;
  // Parsed with the legacy schema's own classes, whose source, type and staleness fields have
  // other numbers than in the current schema.
  ASSERT_TRUE(req.ParseFromString(Bytes(enc.SeriesBuffer())));
  ASSERT_EQ(req.timeseries_size(), 2);
  EXPECT_EQ(req.timeseries(0).type(), mxprometheus::GAUGE);
  EXPECT_EQ(req.timeseries(0).source(), mxprometheus::OPEN_METRICS);
  EXPECT_TRUE(req.timeseries(0).staleness_markers_enabled());
  EXPECT_EQ(req.timeseries(0).labels_size(), 2);
  EXPECT_EQ(req.timeseries(1).type(), mxprometheus::UNKNOWN);
  EXPECT_EQ(req.timeseries(1).source(), mxprometheus::PROMETHEUS);
}

// What EncodedLabels::Plain promises of a set: names and values below 128 bytes, no name but __name__ with two
// leading underscores.
bool IsPlain(const labels::Labels& ls) {
  for (const auto& l : ls) {
    // 127 is the largest length that fits into one varint byte, so 128 already makes a set not
    // plain.
    if (l.name.size() >= 128 || l.value.size() >= 128) return false;
    // The source label counts as not plain too, although the current writer keeps it; such a set
    // goes through the label filter.
    if (l.name.starts_with("__") && l.name != "__name__") return false;
  }
  return true;
}

// Labels of the scrape loop's series cache, in wire form, write the same bytes as the labels themselves, whether
// plain (written straight into the request) or not; series of more than 127 bytes take a two-byte length.
TEST(SeriesEncoderTest, EncodedLabelsWriteTheSameBytes) {
  const std::string long_value(300, 'v');
  const std::string long_name(130, 'n');
  // Four of the sets are plain: the first and the last three. The second is not because of its
  // underscore names, the third and fourth because of a text of 128 bytes or more. The value of
  // 127 bytes sits right at the limit.
  const std::vector<labels::Labels> sets = {
      labels::Labels::FromStrings("__name__", "up", "instance", "a:1", "job", "x"),
      labels::Labels::FromStrings("__name__", "up", "__source", "s", "__tmp", "t", "job", "x"),
      labels::Labels::FromStrings("__name__", "m", "big", long_value),
      labels::Labels::FromStrings("__name__", "m", long_name, "v", "e", ""),
      labels::Labels::FromStrings("job", std::string(127, 'j')),
      labels::Labels::FromStrings("__name__", "node_cpu_seconds_total", "container", std::string(100, 'c'), "pod",
                                  std::string(120, 'p'), "uid", std::string(127, 'u')),
      labels::Labels::FromStrings("e", ""),
  };
  for (const auto& ls : sets) {
    SCOPED_TRACE(ls.String());
    std::vector<std::string> messages;
    for (const auto& l : ls) {
      std::string m;
      model::AppendLabelMessage(m, l.name, l.value);
      const model::EncodedLabel d = model::DecodeLabelMessage(m);
      EXPECT_EQ(d.name, l.name);
      EXPECT_EQ(d.value, l.value);
      messages.push_back(std::move(m));
    }
    // Built only once all messages are in place: growing the vector moves its strings, and a view
    // into a short string, which keeps its text inside the object, would then dangle.
    std::vector<std::string_view> table(messages.begin(), messages.end());
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < table.size(); ++i) ids.push_back(i);
    // The table goes in as a bare pointer, without a length, so the ids must be valid indexes into
    // it.
    const model::EncodedLabels enc(ids, table.data(), IsPlain(ls));
    // Type fields or none, staleness flag and interval or neither, and the sample's forms: a value, none (zero),
    // NaN bits, a negative timestamp. Each series is added after another, so it must not disturb what is there.
    MetricTypeWithSource typed;
    typed.prom_type = quorvprometheus::COUNTER;
    typed.mx_type = quorvprometheus::MX_COUNTER;
    typed.source = quorvprometheus::OPEN_METRICS;
    typed.canonical_type = canonmetric::DELTA_COUNTER;
    const MetricTypeWithSource untyped;  // every field 0: none written
    struct Sample {
      int64_t ts;
      double v;
    };
    // The three samples take 18, 4 and 22 bytes, the last being the most a sample can need: 3
    // fixed bytes, 9 for the value and 10 for the timestamp.
    const Sample samples[] = {{1700000000000, 2.5}, {5, 0}, {-1, std::bit_cast<double>(uint64_t{0x7ff0000000000002})}};
    // Each round uses one half of the trailer: three bytes of staleness flag when true, five bytes
    // of interval when false.
    for (bool stale : {false, true}) {
      ProtoV1Encoder a, b;
      a.SetStalenessMarkersEnabled(stale);
      b.SetStalenessMarkersEnabled(stale);
      if (!stale) {
        a.SetScrapeInterval(Interval(15, 0));
        b.SetScrapeInterval(Interval(15, 0));
      }
      // From here on both encoders must get the same calls in the same order, since their whole
      // contents are compared: seven series each, this one and two types times three samples.
      ASSERT_TRUE(a.Add(0, model::MetricType::kGauge, ls, 1700000000000, 2.5));
      ASSERT_TRUE(b.Add(0, model::MetricType::kGauge, enc, 1700000000000, 2.5));
      for (const auto& t : {typed, untyped}) {
        for (const Sample& smp : samples) {
          ASSERT_TRUE(a.AddFloatSeries(t, ls, smp.ts, smp.v));
          ASSERT_TRUE(b.AddFloatSeries(t, enc, smp.ts, smp.v));
        }
      }
      EXPECT_EQ(b.SeriesBuffer().NumMessages(), a.SeriesBuffer().NumMessages());
      // For plain labels the size of a series is worked out before its bytes are written, so a
      // wrong sum would show here as a wrong length or as shifted bytes.
      EXPECT_EQ(ToHex(Bytes(b.SeriesBuffer())), ToHex(Bytes(a.SeriesBuffer())));
      // The batches cut from the builder are the same series.
      std::vector<std::pair<int, size_t>> batches_a, batches_b;
      // The limit is small enough that seven series with long labels cannot share one batch, so
      // the recorded series boundaries matter and not just the bytes.
      a.SeriesBuffer().ForEachBatch(
          200, [&](int n, std::span<const uint8_t> bytes) { batches_a.emplace_back(n, bytes.size()); });
      b.SeriesBuffer().ForEachBatch(
          200, [&](int n, std::span<const uint8_t> bytes) { batches_b.emplace_back(n, bytes.size()); });
      EXPECT_EQ(batches_b, batches_a);
    }
    // The legacy writer has no direct path into the request: plain messages are copied into its
    // scratch buffer unfiltered, which works because a plain set has no source label to drop.
    LegacyEncoder la, lb;
    ASSERT_TRUE(la.Add(kExposureOpenMetrics, model::MetricType::kCounter, ls, 5, 1));
    ASSERT_TRUE(lb.Add(kExposureOpenMetrics, model::MetricType::kCounter, enc, 5, 1));
    EXPECT_EQ(ToHex(Bytes(lb.SeriesBuffer())), ToHex(Bytes(la.SeriesBuffer())));
  }
}

// The last two values lie above the schema's highest type and must fall back to UNKNOWN instead of
// being cast through.
TEST(SeriesEncoderTest, SeriesMetricTypes) {
  using T = model::MetricType;
  struct Case {
    T type;
    quorvprometheus::MetricType want;
  } cases[] = {{T::kCounter, quorvprometheus::COUNTER},       {T::kGauge, quorvprometheus::GAUGE},
               {T::kHistogram, quorvprometheus::HISTOGRAM},   {T::kGaugeHistogram, quorvprometheus::GAUGE_HISTOGRAM},
               {T::kSummary, quorvprometheus::SUMMARY},       {T::kInfo, quorvprometheus::INFO},
               {T::kStateset, quorvprometheus::STATESET},     {T::kUnknown, quorvprometheus::UNKNOWN},
               {static_cast<T>(8), quorvprometheus::UNKNOWN}, {static_cast<T>(255), quorvprometheus::UNKNOWN}};
  for (const auto& c : cases) EXPECT_EQ(SeriesMetricType(c.type), c.want) << static_cast<int>(c.type);
}

}  // namespace
}  // namespace quorv::delivery::appender

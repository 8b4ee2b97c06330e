/*
 * Checks the encoder in two ways: by comparing exact bytes where field order or presence matters,
 * and by parsing the result with the generated protobuf classes. Keys are built in the packed
 * label form that the encoder reads. Several tests reuse one encoder for successive series, which
 * also shows that nothing is left over from the series before.
 */
#include "lines/series_encoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "base/labels/compact.h"
#include "lines/exp_histogram.h"
#include "prompb/remote.pb.h"

namespace quorv::lines {
namespace {

using namespace std::string_literals;

std::string Bytes(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Packs name and value pairs through the label library, so the tests do not depend on the layout
// of a key.
std::string Key(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<labels::Label> list;
  for (const auto& [n, v] : pairs) list.push_back({n, v});
  labels::Labels ls = labels::Labels::New(list);
  std::string out;
  labels::AppendCompact(out, ls);
  return out;
}

quorvprometheus::TimeSeries Parse(const SeriesEncoder& e) {
  quorvprometheus::TimeSeries ts;
  EXPECT_TRUE(ts.ParseFromString(Bytes(e.Series())));
  return ts;
}

TEST(SeriesEncoderTest, RawSampleSeries) {
  SeriesEncoder e(3, std::nullopt);
  const std::string key = Key({{"__name__", "m"}, {"host", ""}});
  const double values[] = {1.5, -2};
  e.EncodeLabelsAndSamples(key, MXType::kGauge, 2, -1, values);
  const std::string s = Bytes(e.Series());
  // Two samples first, sharing the timestamp, whose negative value takes ten bytes.
  const std::string ts = "\x10\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"s;
  const auto one = std::bit_cast<uint64_t>(1.5);
  // Sample tag, length 0x14 = 20, then the value tag. The s suffix keeps the full length of
  // literals that contain zero bytes, which a plain C string would cut short.
  std::string first = "\x12\x14\x09"s;
  // A fixed64 field is little-endian, so the lowest byte goes first.
  for (int i = 0; i < 8; ++i) first += static_cast<char>(one >> (8 * i));
  first += ts;
  EXPECT_EQ(s.substr(0, first.size()), first);
  // An empty label value is written with length 0; the type fields close the series.
  EXPECT_NE(s.find("\x0A\x08\x0A\x04host\x12\x00"s), std::string::npos);
  // Read in threes: type 2, MX type 0, source 3. The MX type is present although it is zero, and
  // no mode field follows because the encoder was made without one.
  EXPECT_TRUE(s.ends_with("\xC8\x3E\x02\xE0\x3E\x00\xE8\x3E\x03"s));
  auto parsed = Parse(e);
  ASSERT_EQ(parsed.samples_size(), 2);
  EXPECT_EQ(parsed.samples(1).value(), -2);
  EXPECT_EQ(parsed.samples(1).timestamp(), -1);
  EXPECT_EQ(parsed.labels_size(), 2);
  EXPECT_EQ(e.value_samples(), 2);
  // A series without values has labels and type fields only.
  e.EncodeLabelsAndSamples(key, MXType::kCounter, 0, 5, {});
  // Zero rather than two samples shows that the second encode call dropped the first series.
  EXPECT_EQ(Parse(e).samples_size(), 0);
  EXPECT_EQ(Parse(e).mx_type(), 1);
}

TEST(SeriesEncoderTest, HistogramSeries) {
  SeriesEncoder e(1, uint8_t{1});
  const std::string key = Key({{"__name__", "t"}});
  ExpHistogram h(5);
  const double zeros[] = {0, 0, 0};
  h.ObserveN(1, zeros);
  model::histogram::Histogram ih;
  h.ToIntHistogram(ih);
  e.EncodeHistogram(key, 1000, &ih);
  auto zero_only = Parse(e);
  ASSERT_EQ(zero_only.histograms_size(), 1);
  const auto& zh = zero_only.histograms(0);
  EXPECT_EQ(zh.count_int(), 3u);
  EXPECT_EQ(zh.zero_count_int(), 3u);
  EXPECT_EQ(zh.positive_spans_size() + zh.negative_spans_size(), 0);
  EXPECT_EQ(zh.positive_deltas_size() + zh.negative_deltas_size(), 0);
  EXPECT_EQ(zh.schema(), 5);
  // An absent number also reads as 0 after parsing, so these two checks cannot tell a missing
  // field from a zero one; the byte searches below can.
  EXPECT_EQ(zero_only.type(), 0);
  EXPECT_EQ(zero_only.mx_type(), 0);
  EXPECT_EQ(zero_only.exponential_histogram_version(), 1);
  EXPECT_EQ(zero_only.canonical_metric_type(), 6);
  EXPECT_EQ(zero_only.dogstatsd_sanitization_mode(), 1);
  // Neither type field is written for histograms.
  EXPECT_EQ(Bytes(e.Series()).find("\xC8\x3E"s), std::string::npos);
  EXPECT_EQ(Bytes(e.Series()).find("\xE0\x3E"s), std::string::npos);

  // Deltas go one tag per element, never packed.
  const double values[] = {-3, 1, 2, 40};
  // Drops the three zeros observed before; with them the count below would be 11 and not 8.
  h.Reset(5);
  h.ObserveN(2, values);
  h.ToIntHistogram(ih);
  e.EncodeHistogram(key, 1000, &ih);
  auto full = Parse(e);
  // Each of the four values is observed twice: 4 * 2 = 8, and the sum is 2 * (-3 + 1 + 2 + 40) =
  // 80.
  EXPECT_EQ(full.histograms(0).count_int(), 8u);
  EXPECT_EQ(full.histograms(0).sum(), 80);
  EXPECT_EQ(full.histograms(0).negative_deltas_size(), static_cast<int>(ih.negative_buckets.size()));
  EXPECT_EQ(full.histograms(0).positive_deltas_size(), static_cast<int>(ih.positive_buckets.size()));
  // 0x62 would be field 12 in packed form. The search covers every byte of the series, so a label
  // containing the letter b, which is also 0x62, would make it fail.
  EXPECT_EQ(Bytes(e.Series()).find("\x62"s), std::string::npos);  // no packed positive_deltas

  // A stale histogram message: the marker sum and the timestamp, nothing else.
  e.EncodeHistogram(key, 1000, nullptr);
  const std::string s = Bytes(e.Series());
  // Histogram tag, length 12 and sum tag. The length is 1 + 8 for the sum plus 1 + 2 for the
  // timestamp. Bytes are compared because a NaN never equals itself.
  std::string marker = "\x22\x0C\x19"s;
  for (int i = 0; i < 8; ++i) marker += static_cast<char>(kStaleNaNBits >> (8 * i));
  // 1000 as a varint: the low seven bits 0x68 with the continuation bit give 0xE8, then 1000 >> 7
  // = 7.
  marker += "\x78\xE8\x07"s;
  EXPECT_EQ(s.substr(0, marker.size()), marker);
  // Version 1, canonical type 6 and source 1 come straight after the histogram; the labels stand
  // between them and the closing mode field.
  EXPECT_EQ(s.substr(marker.size(), 9), "\xA8\x3F\x01\xB0\x3F\x06\xE8\x3E\x01"s);
  EXPECT_TRUE(s.ends_with("\x80\x3F\x01"s));
}

TEST(SeriesEncoderTest, TDigestSeries) {
  SeriesEncoder e(1, std::nullopt);
  const std::string key = Key({{"__name__", "t"}});
  e.EncodeTDigest(key, 7, {});
  // Without centroids the digest still carries its timestamp.
  EXPECT_TRUE(Bytes(e.Series()).starts_with("\xFA\x3E\x02\x10\x07\xC8\x3E\x00\xE0\x3E\x03\xE8\x3E\x01"s));
  const Centroid cs[] = {{1, 2}, {3, 4}};
  e.EncodeTDigest(key, 7, cs);
  auto ts = Parse(e);
  ASSERT_EQ(ts.tdigests_size(), 1);
  ASSERT_EQ(ts.tdigests(0).centroids_size(), 2);
  EXPECT_EQ(ts.tdigests(0).centroids(1).mean(), 3);
  EXPECT_EQ(ts.tdigests(0).centroids(1).weight(), 4);
  EXPECT_EQ(ts.tdigests(0).timestamp(), 7);
  EXPECT_EQ(ts.labels(0).value(), "t");
}

TEST(SeriesEncoderTest, FramingIntoTheRequest) {
  SeriesEncoder e(1, std::nullopt);
  const std::string key = Key({{"__name__", "m"}});
  const double v = 1;
  for (int i = 0; i < 3; ++i) {
    e.EncodeLabelsAndSamples(key, MXType::kGauge, 0, i, std::span<const double>(&v, 1));
    e.AppendSeries();
  }
  quorvprometheus::WriteRequest req;
  ASSERT_TRUE(req.ParseFromString(std::string(e.Request().View())));
  ASSERT_EQ(req.timeseries_size(), 3);
  // The last frame keeps its own timestamp, so framing copied each series before the buffer was
  // reused.
  EXPECT_EQ(req.timeseries(2).samples(0).timestamp(), 2);
}

}  // namespace
}  // namespace quorv::lines

/*
 * Builds protobuf wire bytes by hand for three kinds of series: plain samples, a t-digest and a
 * histogram. Each encode call resets the shared series buffer, writes payload, type fields, source
 * number and labels in its own order, and ends with the optional mode field. A nested message
 * whose size is not known beforehand is built in a side buffer and then copied behind its length.
 * AppendSeries copies the finished series into the request buffer, so it has to run before the
 * next encode call overwrites that series.
 */
#include "lines/series_encoder.h"

#include <bit>

#include "base/labels/compact.h"

namespace quorv::lines {
namespace {

// Tag bytes of the fields written here.
constexpr uint8_t kTagSeries = 0x0A;      // WriteRequest.timeseries
constexpr uint8_t kTagLabel = 0x0A;       // TimeSeries.labels
constexpr uint8_t kTagSample = 0x12;      // TimeSeries.samples
constexpr uint8_t kTagHistogram = 0x22;   // TimeSeries.histograms
// 0x0A recurs because each such field is number 1, length-delimited, in its own message: 1 * 8 + 2
// = 10. A tag has meaning only within the message being written.
constexpr uint8_t kTagLabelName = 0x0A;   // Label.name
constexpr uint8_t kTagLabelValue = 0x12;  // Label.value
constexpr uint8_t kTagSampleValue = 0x09;
constexpr uint8_t kTagSampleTimestamp = 0x10;
constexpr uint8_t kTagCentroid = 0x0A;
constexpr uint8_t kTagCentroidMean = 0x09;
constexpr uint8_t kTagCentroidWeight = 0x11;
constexpr uint8_t kTagTDigestTimestamp = 0x10;
constexpr uint8_t kTagSpanOffset = 0x08;
constexpr uint8_t kTagSpanLength = 0x10;
// Histogram fields.
constexpr uint8_t kTagHCount = 0x08;
// The low three bits are the wire type, the rest the field number: 0x19 = 3 * 8 + 1 is field 3 in
// eight fixed bytes, so its value must go through EncodeFixed64 and not out as a varint.
constexpr uint8_t kTagHSum = 0x19;
constexpr uint8_t kTagHSchema = 0x20;
constexpr uint8_t kTagHZeroThreshold = 0x29;
constexpr uint8_t kTagHZeroCount = 0x30;
constexpr uint8_t kTagHNegativeSpan = 0x42;
constexpr uint8_t kTagHNegativeDelta = 0x48;
constexpr uint8_t kTagHPositiveSpan = 0x5A;
constexpr uint8_t kTagHPositiveDelta = 0x60;
constexpr uint8_t kTagHResetHint = 0x70;
// Field 15 is the last number whose tag fits in one byte: 15 * 8 = 120 = 0x78.
constexpr uint8_t kTagHTimestamp = 0x78;
// Extension fields of the series: two tag bytes each.
constexpr uint8_t kTagType[] = {0xC8, 0x3E};                  // 1001 type
// 1004 * 8 = 8032 needs two varint bytes: the low seven bits 0x60 with the continuation bit give
// 0xE0, and 8032 >> 7 gives 0x3E.
constexpr uint8_t kTagMXType[] = {0xE0, 0x3E};                // 1004 mx_type
constexpr uint8_t kTagSource[] = {0xE8, 0x3E};                // 1005 source
constexpr uint8_t kTagTDigests[] = {0xFA, 0x3E};              // 1007 tdigests
constexpr uint8_t kTagDogStatsDMode[] = {0x80, 0x3F};         // 1008 dogstatsd_sanitization_mode
constexpr uint8_t kTagExpHistogramVersion[] = {0xA8, 0x3F};   // 1013 exponential_histogram_version
constexpr uint8_t kTagCanonicalMetricType[] = {0xB0, 0x3F};   // 1014 canonical_metric_type
constexpr uint64_t kTrustedExponentialHistogram = 1;
constexpr uint64_t kDeltaExponentialHistogram = 6;
constexpr uint64_t kResetHintGauge = 3;
constexpr uint64_t kMXTypeTDigest = 3;

// Seven payload bits fit in a byte, rounded up: 300 has 9 bits, so (9 + 6) / 7 = 2 bytes. Zero has
// bit width 0 and would come out as 0 bytes, which the first branch prevents. A negative number
// cast to unsigned has 64 bits and takes 10.
size_t VarintLen(uint64_t x) { return x < 0x80 ? 1 : (static_cast<size_t>(std::bit_width(x)) + 6) / 7; }

void Tag2(proto::Buffer& b, const uint8_t (&tag)[2]) {
  b.AppendByte(tag[0]);
  b.AppendByte(tag[1]);
}

void Field2(proto::Buffer& b, const uint8_t (&tag)[2], uint64_t value) {
  Tag2(b, tag);
  b.EncodeVarint(value);
}

// Each span becomes one nested message, built in scratch because its length must precede it. The
// scratch buffer must not be dst, since it is reset for every span. Offsets are signed and go out
// zigzag-coded, which keeps small negative ones short: -1 becomes 1 and 1 becomes 2.
void Spans(proto::Buffer& dst, proto::Buffer& scratch, uint8_t tag, std::span<const model::histogram::Span> spans) {
  for (const auto& s : spans) {
    scratch.ResetEncode();
    scratch.AppendByte(kTagSpanOffset);
    scratch.EncodeZigzag32(static_cast<uint32_t>(s.offset));
    scratch.AppendByte(kTagSpanLength);
    scratch.EncodeVarint(s.length);
    dst.AppendByte(tag);
    dst.EncodeRawBytes(scratch.Bytes());
  }
}

}  // namespace

int SourceNumber(std::string_view source) {
  if (source == "carbon") return 3;
  if (source == "wavefront") return 2;
  return 1;
}

SeriesEncoder::SeriesEncoder(int source_number, std::optional<uint8_t> dogstatsd_mode)
    : bufs_(proto::NewBufferContainer()), source_number_(source_number), dogstatsd_mode_(dogstatsd_mode) {}

// Appends to the series in progress and does not reset the buffer; the calling encoder has done
// that.
void SeriesEncoder::EncodeLabels(std::string_view key) {
  proto::Buffer& s = bufs_.SeriesBuffer;
  labels::CompactLabelsView(key).Range([&](std::string_view name, std::string_view value) {
    // Both lengths are known, so the label goes straight behind its own length.
    const size_t len = 1 + VarintLen(name.size()) + name.size() + 1 + VarintLen(value.size()) + value.size();
    s.AppendByte(kTagLabel);
    // The length must equal the bytes written below, or a parser loses its place. For host with an
    // empty value it is 1 + 1 + 4 + 1 + 1 + 0 = 8.
    s.EncodeVarint(len);
    s.AppendByte(kTagLabelName);
    s.EncodeRawBytes(name);
    s.AppendByte(kTagLabelValue);
    s.EncodeRawBytes(value);
    return true;
  });
}

// Tests whether a mode is present, not its value, so a mode of 0 is still written.
void SeriesEncoder::EncodeTrailer() {
  if (dogstatsd_mode_) Field2(bufs_.SeriesBuffer, kTagDogStatsDMode, *dogstatsd_mode_);
}

void SeriesEncoder::EncodeLabelsAndSamples(std::string_view key, MXType mx_type, uint8_t metric_type, int64_t ts,
                                           std::span<const double> values) {
  proto::Buffer& s = bufs_.SeriesBuffer;
  s.ResetEncode();
  // Counted when encoded, whether or not AppendSeries follows. The t-digest and histogram encoders
  // leave this count alone.
  value_samples_ += static_cast<int64_t>(values.size());
  const uint64_t ts_bits = static_cast<uint64_t>(ts);
  // The samples share one timestamp, so one length serves them all and no side buffer is needed. A
  // timestamp of -1 takes 10 bytes, giving 1 + 8 + 1 + 10 = 20.
  const size_t sample_len = 1 + 8 + 1 + VarintLen(ts_bits);
  for (double v : values) {
    s.AppendByte(kTagSample);
    s.EncodeVarint(sample_len);
    s.AppendByte(kTagSampleValue);
    s.EncodeFixed64(std::bit_cast<uint64_t>(v));
    s.AppendByte(kTagSampleTimestamp);
    s.EncodeVarint(ts_bits);
  }
  EncodeLabels(key);
  Field2(s, kTagType, metric_type);
  Field2(s, kTagMXType, static_cast<uint64_t>(mx_type));
  Field2(s, kTagSource, static_cast<uint64_t>(source_number_));
  EncodeTrailer();
}

void SeriesEncoder::EncodeTDigest(std::string_view key, int64_t ts, std::span<const Centroid> centroids) {
  proto::Buffer& s = bufs_.SeriesBuffer;
  proto::Buffer& msg = bufs_.LabelAndSampleBuffer;
  s.ResetEncode();
  msg.ResetEncode();
  for (const Centroid& c : centroids) {
    msg.AppendByte(kTagCentroid);
    // Two tags of one byte and two doubles of eight: 1 + 8 + 1 + 8 = 18. This changes if a
    // centroid gains a field.
    msg.EncodeVarint(18);
    msg.AppendByte(kTagCentroidMean);
    msg.EncodeFixed64(std::bit_cast<uint64_t>(c.mean));
    msg.AppendByte(kTagCentroidWeight);
    msg.EncodeFixed64(std::bit_cast<uint64_t>(c.weight));
  }
  msg.AppendByte(kTagTDigestTimestamp);
  msg.EncodeVarint(static_cast<uint64_t>(ts));
  Tag2(s, kTagTDigests);
  s.EncodeRawBytes(msg.Bytes());
  Field2(s, kTagType, 0);
  Field2(s, kTagMXType, kMXTypeTDigest);
  Field2(s, kTagSource, static_cast<uint64_t>(source_number_));
  EncodeLabels(key);
  EncodeTrailer();
}

void SeriesEncoder::EncodeHistogram(std::string_view key, int64_t ts, const model::histogram::Histogram* h) {
  proto::Buffer& s = bufs_.SeriesBuffer;
  proto::Buffer& hb = bufs_.HistogramBuffer;
  s.ResetEncode();
  hb.ResetEncode();
  hb.AppendByte(kTagHSum);
  // The marker is written from its integer bits because Prometheus recognises staleness by the
  // exact pattern, and floating-point handling can alter the payload of a NaN.
  hb.EncodeFixed64(h != nullptr ? std::bit_cast<uint64_t>(h->sum) : kStaleNaNBits);
  hb.AppendByte(kTagHTimestamp);
  hb.EncodeVarint(static_cast<uint64_t>(ts));
  if (h != nullptr) {
    hb.AppendByte(kTagHSchema);
    hb.EncodeZigzag32(static_cast<uint32_t>(h->schema));
    hb.AppendByte(kTagHZeroThreshold);
    hb.EncodeFixed64(std::bit_cast<uint64_t>(h->zero_threshold));
    hb.AppendByte(kTagHResetHint);
    hb.EncodeVarint(kResetHintGauge);
    // Both calls can share one span buffer because each span is copied into hb before the next one
    // resets it.
    Spans(hb, bufs_.HistogramSpanBuffer, kTagHNegativeSpan, h->negative_spans);
    Spans(hb, bufs_.HistogramSpanBuffer, kTagHPositiveSpan, h->positive_spans);
    hb.AppendByte(kTagHCount);
    hb.EncodeVarint(h->count);
    hb.AppendByte(kTagHZeroCount);
    hb.EncodeVarint(h->zero_count);
    for (int64_t d : h->negative_buckets) {
      hb.AppendByte(kTagHNegativeDelta);
      hb.EncodeZigzag64(static_cast<uint64_t>(d));
    }
    for (int64_t d : h->positive_buckets) {
      hb.AppendByte(kTagHPositiveDelta);
      hb.EncodeZigzag64(static_cast<uint64_t>(d));
    }
  }
  s.AppendByte(kTagHistogram);
  s.EncodeRawBytes(hb.Bytes());
  Field2(s, kTagExpHistogramVersion, kTrustedExponentialHistogram);
  Field2(s, kTagCanonicalMetricType, kDeltaExponentialHistogram);
  Field2(s, kTagSource, static_cast<uint64_t>(source_number_));
  EncodeLabels(key);
  EncodeTrailer();
}

// Appends tag, length and bytes of one repeated field, so the request is valid after each call.
// Neither buffer is reset: a second call without a new encode would frame the same series twice.
void SeriesEncoder::AppendSeries() {
  proto::Buffer& m = bufs_.MessageBuffer;
  m.AppendByte(kTagSeries);
  m.EncodeRawBytes(bufs_.SeriesBuffer.Bytes());
}

}  // namespace quorv::lines

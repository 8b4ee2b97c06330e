#include "delivery/appender/series_encoder.h"

#include <algorithm>

namespace quorv::delivery::appender {

namespace detail {

// The varint of x at p; returns the end.
inline uint8_t* PutVarint(uint8_t* p, uint64_t x) {
  while (x >= 0x80) {
    *p++ = static_cast<uint8_t>(x) | 0x80;
    x >>= 7;
  }
  *p++ = static_cast<uint8_t>(x);
  return p;
}

// At most 22 bytes, put together on the stack and appended in one copy rather than byte by byte into the series.
void WriteSample(proto::Buffer& series, int64_t timestamp_ms, double value) {
  const bool has_value = value != 0;  // NaN compares unequal, so it is written
  const uint64_t ts = static_cast<uint64_t>(timestamp_ms);
  uint8_t bytes[40];  // room beyond the 22 bytes, so that the compiler sees every copy in bounds
  uint8_t* p = bytes;
  *p++ = 0x12;
  *p++ = static_cast<uint8_t>((has_value ? 9 : 0) + 1 + VarintSize(ts));  // at most 20: one byte
  if (has_value) {
    *p++ = 0x09;
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) *p++ = static_cast<uint8_t>(bits >> (8 * i));
  }
  *p++ = 0x10;
  p = PutVarint(p, ts);
  series.Append(std::span<const uint8_t>(bytes, static_cast<size_t>(p - bytes)));
}

}  // namespace detail

void ProtoV1Encoder::WriteTypeFields(proto::Buffer& s, const MetricTypeWithSource& t) {
  // Two key bytes and a varint each, at most 48 bytes, put together on the stack. Enumerations go out as the
  // 64-bit two's complement of their value, as any int32 field does.
  uint8_t bytes[48];
  uint8_t* p = bytes;
  auto field = [&p](uint8_t key0, uint8_t key1, int v) {
    if (v == 0) return;
    *p++ = key0;
    *p++ = key1;
    p = detail::PutVarint(p, static_cast<uint64_t>(static_cast<int64_t>(v)));
  };
  field(0xC8, 0x3E, t.prom_type);
  field(0xE0, 0x3E, t.mx_type);
  field(0xE8, 0x3E, t.source);
  field(0xB0, 0x3F, t.canonical_type);
  s.Append(std::span<const uint8_t>(bytes, static_cast<size_t>(p - bytes)));
}

void ProtoV1Encoder::MaterializeTrailer() {
  proto::Buffer t;
  if (add_staleness_markers_) detail::WriteVarintField(t, 0xF0, 0x3E, 1);
  auto interval = buffers_.ScrapeIntervalDurationBuffer.Bytes();
  if (!interval.empty()) {
    t.AppendByte(0x8A);
    t.AppendByte(0x3F);
    t.EncodeRawBytes(interval);
  }
  trailer_len_ = t.Len();
  std::copy_n(t.Bytes().data(), trailer_len_, trailer_.data());
}

void ProtoV1Encoder::SetScrapeInterval(std::optional<wire::Duration> interval) {
  scrape_interval_ = interval;
  proto::Buffer& b = buffers_.ScrapeIntervalDurationBuffer;
  b.ResetEncode();
  if (interval && (interval->seconds != 0 || interval->nanos != 0)) {
    b.AppendByte(0x08);
    b.EncodeVarint(static_cast<uint64_t>(interval->seconds));
    if (interval->nanos != 0) {
      b.AppendByte(0x10);
      b.EncodeVarint(static_cast<uint64_t>(static_cast<int64_t>(interval->nanos)));
    }
  }
  MaterializeTrailer();
}

void LegacyEncoder::WriteTrailer(proto::Buffer& s, int exposure_format, model::MetricType metric_type) const {
  if (exposure_format == kExposureOpenMetrics) detail::WriteVarintField(s, 0xB0, 0x06, quorvprometheus::OPEN_METRICS);
  if (auto type = SeriesMetricType(metric_type); type != quorvprometheus::UNKNOWN) {
    s.AppendByte(0x18);
    s.EncodeVarint(static_cast<uint64_t>(type));
  }
  if (add_staleness_markers_) detail::WriteVarintField(s, 0xB8, 0x06, 1);
}

}  // namespace quorv::delivery::appender

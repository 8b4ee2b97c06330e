#include "delivery/appender/series_encoder.h"

#include <algorithm>

namespace quorv::delivery::appender {

namespace detail {

// At most 22 bytes, put together on the stack and appended in one copy rather than byte by byte into the series.
void WriteSample(proto::Buffer& series, int64_t timestamp_ms, double value) {
  uint8_t bytes[kMaxSampleBytes];
  series.Append(std::span<const uint8_t>(bytes, SampleBytes(bytes, timestamp_ms, value)));
}

}  // namespace detail

size_t ProtoV1Encoder::TypeFieldBytes(uint8_t* out, const MetricTypeWithSource& t) {
  // Enumerations go out as the 64-bit two's complement of their value, as any int32 field does.
  uint8_t* p = out;
  auto field = [&p](uint8_t key0, uint8_t key1, int v) {
    if (v == 0) return;
    *p++ = key0;
    *p++ = key1;
    p = wire::PutVarint(p, static_cast<uint64_t>(static_cast<int64_t>(v)));
  };
  field(0xC8, 0x3E, t.prom_type);
  field(0xE0, 0x3E, t.mx_type);
  field(0xE8, 0x3E, t.source);
  field(0xB0, 0x3F, t.canonical_type);
  return static_cast<size_t>(p - out);
}

// Put together on the stack and appended in one copy.
void ProtoV1Encoder::WriteTypeFields(proto::Buffer& s, const MetricTypeWithSource& t) {
  uint8_t bytes[kMaxTypeFieldBytes];
  s.Append(std::span<const uint8_t>(bytes, TypeFieldBytes(bytes, t)));
}

void ProtoV1Encoder::MaterializeTrailer() {
  // Written in place: the interval message is at most 22 bytes, so its length is one varint byte.
  size_t n = 0;
  if (add_staleness_markers_) {
    trailer_[n++] = 0xF0;
    trailer_[n++] = 0x3E;
    trailer_[n++] = 0x01;
  }
  auto interval = buffers_.ScrapeIntervalDurationBuffer.Bytes();
  if (!interval.empty()) {
    trailer_[n++] = 0x8A;
    trailer_[n++] = 0x3F;
    trailer_[n++] = static_cast<uint8_t>(interval.size());
    std::copy(interval.begin(), interval.end(), trailer_.begin() + static_cast<std::ptrdiff_t>(n));
    n += interval.size();
  }
  trailer_len_ = n;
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

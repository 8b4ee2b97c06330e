#include "delivery/appender/series_encoder.h"

namespace quorv::delivery::appender {

namespace detail {

void WriteSample(proto::Buffer& series, int64_t timestamp_ms, double value) {
  const bool has_value = value != 0;  // NaN compares unequal, so it is written
  const uint64_t ts = static_cast<uint64_t>(timestamp_ms);
  series.AppendByte(0x12);
  series.EncodeVarint((has_value ? 9 : 0) + 1 + VarintSize(ts));
  if (has_value) WriteDouble(series, 0x09, value);
  series.AppendByte(0x10);
  series.EncodeVarint(ts);
}

}  // namespace detail

void ProtoV1Encoder::WriteTypeFields(proto::Buffer& s, const MetricTypeWithSource& t) {
  // Enumerations go out as the 64-bit two's complement of their value, as any int32 field does.
  auto enum_value = [](int v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); };
  if (t.prom_type != 0) detail::WriteVarintField(s, 0xC8, 0x3E, enum_value(t.prom_type));
  if (t.mx_type != 0) detail::WriteVarintField(s, 0xE0, 0x3E, enum_value(t.mx_type));
  if (t.source != 0) detail::WriteVarintField(s, 0xE8, 0x3E, enum_value(t.source));
  if (t.canonical_type != 0) detail::WriteVarintField(s, 0xB0, 0x3F, enum_value(t.canonical_type));
}

void ProtoV1Encoder::WriteStalenessAndInterval(proto::Buffer& s) const {
  if (add_staleness_markers_) detail::WriteVarintField(s, 0xF0, 0x3E, 1);
  auto interval = buffers_.ScrapeIntervalDurationBuffer.Bytes();
  if (!interval.empty()) {
    s.AppendByte(0x8A);
    s.AppendByte(0x3F);
    s.EncodeRawBytes(interval);
  }
}

void ProtoV1Encoder::SetScrapeInterval(std::optional<wire::Duration> interval) {
  scrape_interval_ = interval;
  proto::Buffer& b = buffers_.ScrapeIntervalDurationBuffer;
  b.ResetEncode();
  if (!interval || (interval->seconds == 0 && interval->nanos == 0)) return;
  b.AppendByte(0x08);
  b.EncodeVarint(static_cast<uint64_t>(interval->seconds));
  if (interval->nanos != 0) {
    b.AppendByte(0x10);
    b.EncodeVarint(static_cast<uint64_t>(static_cast<int64_t>(interval->nanos)));
  }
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

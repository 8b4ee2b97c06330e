#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/errors/error.h"
#include "base/metric/source.h"
#include "base/proto/buffer.h"
#include "base/proto/buffer_container.h"
#include "base/proto/message_builder.h"
#include "canonmetricpb/metric.pb.h"
#include "model/metric_type.h"
#include "prompb/quorv.pb.h"
#include "wire/varint.h"
#include "wire/well_known.h"

// The remote-write series writers of the appenders: one sample becomes the bytes of one series, appended as one
// field-1 entry to a builder whose bytes are, unchanged, the body of a write request. Every byte is written by
// hand into reused scratch buffers, in a fixed field order that decoders do not depend on.
namespace quorv::delivery::appender {

// The exposition format of a sample; only OpenMetrics text changes what is written.
inline constexpr int kExposureOpenMetrics = 1;

// A series' type, source and canonical type; unit and help travel along but are never written. The texts are
// borrowed for the call.
struct MetricTypeWithSource {
  quorvprometheus::Source source = quorvprometheus::PROMETHEUS;
  quorvprometheus::MetricType prom_type = quorvprometheus::UNKNOWN;
  quorvprometheus::MXType mx_type = quorvprometheus::MX_GAUGE;
  canonmetric::MetricType canonical_type = canonmetric::INVALID;
  std::string_view unit;
  std::string_view help;
};

// The series type of a family's type. Both number the types alike; a value outside the list is UNKNOWN.
constexpr quorvprometheus::MetricType SeriesMetricType(model::MetricType t) {
  static_assert(static_cast<int>(model::MetricType::kCounter) == quorvprometheus::COUNTER &&
                static_cast<int>(model::MetricType::kGaugeHistogram) == quorvprometheus::GAUGE_HISTOGRAM &&
                static_cast<int>(model::MetricType::kStateset) == quorvprometheus::STATESET &&
                quorvprometheus::MetricType_MAX == quorvprometheus::STATESET);
  const auto v = static_cast<int>(t);
  return v <= quorvprometheus::MetricType_MAX ? static_cast<quorvprometheus::MetricType>(v) : quorvprometheus::UNKNOWN;
}

namespace detail {

constexpr size_t VarintSize(uint64_t x) { return x < 0x80 ? 1 : (std::bit_width(x) + 6) / 7; }

// Labels whose names begin with two underscores are the scrape's own (target address, scheme, meta labels) and
// stay behind, except the metric name and, in the current schema, the source label.
inline bool KeepLabel(std::string_view name, bool keep_source) {
  if (name.size() < 2 || name[0] != '_' || name[1] != '_') return true;
  return name == metric::PromMetricName || (keep_source && name == metric::MXSourceTag);
}

// A Label message as series field 1: 0A len (0A len name 12 len value).
inline void WriteLabel(proto::Buffer& series, std::string_view name, std::string_view value) {
  size_t inner = 2 + VarintSize(name.size()) + name.size() + VarintSize(value.size()) + value.size();
  series.AppendByte(0x0A);
  series.EncodeVarint(inner);
  series.AppendByte(0x0A);
  series.EncodeRawBytes(name);
  series.AppendByte(0x12);
  series.EncodeRawBytes(value);
}

// Labels that come with their Label message (the scrape loop's cached series) are copied as they are.
template <class Labels>
void WriteLabels(proto::Buffer& series, const Labels& labels, bool keep_source) {
  if constexpr (requires { labels.Plain(); }) {
    if (labels.Plain()) {
      labels.ForEachMessage([&](std::string_view message) { series.Append(message); });
      return;
    }
  }
  for (const auto& l : labels) {
    std::string_view name(l.name);
    if (!KeepLabel(name, keep_source)) continue;
    if constexpr (requires { l.message; }) {
      series.Append(std::string_view(l.message));
    } else {
      WriteLabel(series, name, std::string_view(l.value));
    }
  }
}

// A Sample message as series field 2. A zero value (either sign) is left out; NaN, the staleness marker among
// them, is kept with its exact bits.
void WriteSample(proto::Buffer& series, int64_t timestamp_ms, double value);

// What WriteSample writes: its size (at most 22), and the bytes put at out, which has room for them.
inline constexpr size_t kMaxSampleBytes = 40;  // room beyond the 22, so that the compiler sees every store in bounds
inline size_t SampleSize(int64_t timestamp_ms, double value) {
  return 3 + (value != 0 ? 9 : 0) + VarintSize(static_cast<uint64_t>(timestamp_ms));
}
inline size_t SampleBytes(uint8_t* out, int64_t timestamp_ms, double value) {
  const bool has_value = value != 0;  // NaN compares unequal, so it is written
  const uint64_t ts = static_cast<uint64_t>(timestamp_ms);
  uint8_t* p = out;
  *p++ = 0x12;
  *p++ = static_cast<uint8_t>((has_value ? 9 : 0) + 1 + VarintSize(ts));  // at most 20: one byte
  if (has_value) {
    *p++ = 0x09;
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) *p++ = static_cast<uint8_t>(bits >> (8 * i));
  }
  *p++ = 0x10;
  p = wire::PutVarint(p, ts);
  return static_cast<size_t>(p - out);
}

// A varint field with a two-byte key.
inline void WriteVarintField(proto::Buffer& out, uint8_t key0, uint8_t key1, uint64_t v) {
  out.AppendByte(key0);
  out.AppendByte(key1);
  out.EncodeVarint(v);
}

// BucketSpan messages under the key: 08 zigzag32(offset) 10 length, both always.
template <class Spans>
void WriteSpans(proto::Buffer& body, uint8_t key, const Spans& spans) {
  for (const auto& s : spans) {
    uint32_t zz = (static_cast<uint32_t>(s.offset) << 1) ^ static_cast<uint32_t>(static_cast<int32_t>(s.offset) >> 31);
    body.AppendByte(key);
    body.EncodeVarint(2 + VarintSize(zz) + VarintSize(static_cast<uint32_t>(s.length)));
    body.AppendByte(0x08);
    body.EncodeVarint(zz);
    body.AppendByte(0x10);
    body.EncodeVarint(static_cast<uint32_t>(s.length));
  }
}

inline void WriteDouble(proto::Buffer& out, uint8_t key, double v) {
  out.AppendByte(key);
  out.EncodeFixed64(std::bit_cast<uint64_t>(v));
}

// The fields both histogram forms share, in writing order: sum, schema, zero threshold, spans, hint, timestamp.
template <class H>
void WriteHistogramHead(proto::Buffer& body, const H& h, int64_t timestamp_ms) {
  if (std::bit_cast<uint64_t>(static_cast<double>(h.sum)) != 0) WriteDouble(body, 0x19, h.sum);
  body.AppendByte(0x20);
  body.EncodeZigzag32(static_cast<uint32_t>(static_cast<int32_t>(h.schema)));
  if (static_cast<double>(h.zero_threshold) != 0) WriteDouble(body, 0x29, h.zero_threshold);
  WriteSpans(body, 0x42, h.negative_spans);
  WriteSpans(body, 0x5A, h.positive_spans);
  body.AppendByte(0x70);
  body.EncodeVarint(static_cast<uint64_t>(static_cast<int64_t>(h.counter_reset_hint)));
  body.AppendByte(0x78);
  body.EncodeVarint(static_cast<uint64_t>(timestamp_ms));
}

// Packed sint64 bucket deltas, built in scratch first so that their length is known.
template <class Values>
void WritePackedDeltas(proto::Buffer& body, proto::Buffer& scratch, uint8_t key, const Values& values) {
  if (std::empty(values)) return;
  scratch.ResetEncode();
  for (auto v : values) scratch.EncodeZigzag64(static_cast<uint64_t>(static_cast<int64_t>(v)));
  body.AppendByte(key);
  body.EncodeRawBytes(scratch.Bytes());
}

}  // namespace detail

// The writer of the current series schema, with our extension fields. One per appender or series builder; one
// task at a time.
class ProtoV1Encoder {
 public:
  ProtoV1Encoder() : ProtoV1Encoder(proto::NewBufferContainer()) {}
  explicit ProtoV1Encoder(proto::BufferContainer buffers) : buffers_(std::move(buffers)) { MaterializeTrailer(); }

  // A float sample of a scrape: source OPEN_METRICS for OpenMetrics text, else PROMETHEUS; the series type from
  // the family's type.
  template <class Labels>
  Result<void> Add(int exposure_format, model::MetricType metric_type, const Labels& labels, int64_t timestamp_ms,
                   double value) {
    MetricTypeWithSource t;
    t.source = exposure_format == kExposureOpenMetrics ? quorvprometheus::OPEN_METRICS : quorvprometheus::PROMETHEUS;
    t.prom_type = SeriesMetricType(metric_type);
    return AddFloatSeries(t, labels, timestamp_ms, value);
  }

  // One float series: type, MX type, source, canonical type (each when not 0), labels, sample, staleness flag,
  // scrape interval. Fails only when the builder cannot take the series (more than 4 GiB); nothing is kept then.
  template <class Labels>
  Result<void> AddFloatSeries(const MetricTypeWithSource& t, const Labels& labels, int64_t timestamp_ms, double value) {
    if constexpr (requires { labels.Plain(); }) {
      // Plain label messages are written as they are, so the series' size is known before its bytes: it goes
      // straight into the request rather than through the series scratch.
      if (labels.Plain()) return AddPlainFloatSeries(t, labels, timestamp_ms, value);
    }
    proto::Buffer& s = buffers_.SeriesBuffer;
    s.ResetEncode();
    WriteTypeFields(s, t);
    detail::WriteLabels(s, labels, /*keep_source=*/true);
    detail::WriteSample(s, timestamp_ms, value);
    WriteStalenessAndInterval(s);
    return series_buf_.AddMessage(s.Bytes());
  }

  // One native-histogram series from the integer form h when given, else the float form fh (one of them must be
  // given). H and FH carry the fields of the Prometheus native-histogram model: counter_reset_hint, schema,
  // zero_threshold, zero_count, count, sum, negative_spans and positive_spans ({offset, length}), and
  // negative_buckets and positive_buckets (deltas in the integer form, absolute counts in the float form).
  template <class Labels, class H, class FH>
  Result<void> AddHistogram(int exposure_format, model::MetricType metric_type, const Labels& labels,
                            int64_t timestamp_ms, const H* h, const FH* fh) {
    proto::Buffer& s = buffers_.SeriesBuffer;
    s.ResetEncode();
    detail::WriteLabels(s, labels, /*keep_source=*/true);
    if (auto type = SeriesMetricType(metric_type); type != quorvprometheus::UNKNOWN) {
      detail::WriteVarintField(s, 0xC8, 0x3E, type);
    }
    if (exposure_format == kExposureOpenMetrics) detail::WriteVarintField(s, 0xE8, 0x3E, quorvprometheus::OPEN_METRICS);
    if (add_staleness_markers_) detail::WriteVarintField(s, 0xF0, 0x3E, 1);
    detail::WriteVarintField(s, 0xA8, 0x3F, quorvprometheus::TRUSTED_EXPONENTIAL_HISTOGRAM);
    proto::Buffer& body = buffers_.HistogramBuffer;
    body.ResetEncode();
    if (h != nullptr) {
      WriteIntHistogram(body, *h, timestamp_ms);
    } else if (fh != nullptr) {
      WriteFloatHistogram(body, *fh, timestamp_ms);
    }
    s.AppendByte(0x22);
    s.EncodeRawBytes(body.Bytes());
    return series_buf_.AddMessage(s.Bytes());
  }

  // Empties the accumulated series (bytes and count); capacities stay.
  void Reset() { series_buf_.Reset(); }
  size_t Size() const { return series_buf_.Size(); }
  proto::RepeatedMessageBuilder& SeriesBuffer() { return series_buf_; }
  const proto::RepeatedMessageBuilder& SeriesBuffer() const { return series_buf_; }

  // Stores the scrape interval and encodes its bytes once; an absent or zero interval writes no field 1009.
  void SetScrapeInterval(std::optional<wire::Duration> interval);
  void SetStalenessMarkersEnabled(bool enabled) {
    add_staleness_markers_ = enabled;
    MaterializeTrailer();
  }
  std::span<const uint8_t> ScrapeIntervalBytes() const { return buffers_.ScrapeIntervalDurationBuffer.Bytes(); }

 private:
  template <class Labels>
  Result<void> AddPlainFloatSeries(const MetricTypeWithSource& t, const Labels& labels, int64_t timestamp_ms,
                                   double value) {
    uint8_t head[kMaxTypeFieldBytes];
    const size_t head_len = TypeFieldBytes(head, t);
    const size_t sample_len = detail::SampleSize(timestamp_ms, value);
    size_t n = head_len + sample_len + trailer_len_;
    labels.ForEachMessage([&n](std::string_view m) { n += m.size(); });
    return series_buf_.AddMessageInPlace(n, [&](uint8_t* at) {
      if (head_len != 0) proto::Buffer::CopyBytes(at, head, head_len);
      at += head_len;
      labels.ForEachMessage([&at](std::string_view m) {
        proto::Buffer::CopyBytes(at, reinterpret_cast<const uint8_t*>(m.data()), m.size());
        at += m.size();
      });
      at += detail::SampleBytes(at, timestamp_ms, value);
      if (trailer_len_ != 0) proto::Buffer::CopyBytes(at, trailer_.data(), trailer_len_);
    });
  }

  // Two key bytes and a varint for each of the four fields; returns how many bytes it put at out.
  static constexpr size_t kMaxTypeFieldBytes = 48;
  static size_t TypeFieldBytes(uint8_t* out, const MetricTypeWithSource& t);
  static void WriteTypeFields(proto::Buffer& s, const MetricTypeWithSource& t);
  // The staleness flag and the scrape interval end every float series alike: their bytes are made once, when
  // either changes, and appended in one copy.
  void WriteStalenessAndInterval(proto::Buffer& s) const { s.Append(std::span(trailer_.data(), trailer_len_)); }
  void MaterializeTrailer();

  template <class H>
  void WriteIntHistogram(proto::Buffer& body, const H& h, int64_t timestamp_ms) {
    detail::WriteHistogramHead(body, h, timestamp_ms);
    if (uint64_t count = static_cast<uint64_t>(h.count); count != 0) {
      body.AppendByte(0x08);
      body.EncodeVarint(count);
    }
    if (uint64_t zero = static_cast<uint64_t>(h.zero_count); zero != 0) {
      body.AppendByte(0x30);
      body.EncodeVarint(zero);
    }
    detail::WritePackedDeltas(body, buffers_.HistogramSpanBuffer, 0x4A, h.negative_buckets);
    detail::WritePackedDeltas(body, buffers_.HistogramSpanBuffer, 0x62, h.positive_buckets);
  }

  template <class FH>
  void WriteFloatHistogram(proto::Buffer& body, const FH& h, int64_t timestamp_ms) {
    detail::WriteHistogramHead(body, h, timestamp_ms);
    detail::WriteDouble(body, 0x11, static_cast<double>(h.count));
    detail::WriteDouble(body, 0x39, static_cast<double>(h.zero_count));
    for (auto v : h.negative_buckets) detail::WriteDouble(body, 0x51, static_cast<double>(v));
    for (auto v : h.positive_buckets) detail::WriteDouble(body, 0x69, static_cast<double>(v));
  }

  proto::BufferContainer buffers_;
  proto::RepeatedMessageBuilder series_buf_{1};
  std::optional<wire::Duration> scrape_interval_;
  bool add_staleness_markers_ = false;
  // F0 3E 01, then 8A 3F, a length of at most 22 and the interval: 28 bytes at most.
  std::array<uint8_t, 32> trailer_{};
  size_t trailer_len_ = 0;
};

// The writer of the legacy series schema, for remote-write endpoints configured for it: labels (the source label
// stays behind too), sample, source (102), type (3), staleness flag (103). No histograms.
class LegacyEncoder {
 public:
  LegacyEncoder() : LegacyEncoder(proto::NewBufferContainer()) {}
  explicit LegacyEncoder(proto::BufferContainer buffers) : buffers_(std::move(buffers)) {}

  template <class Labels>
  Result<void> Add(int exposure_format, model::MetricType metric_type, const Labels& labels, int64_t timestamp_ms,
                   double value) {
    proto::Buffer& s = buffers_.SeriesBuffer;
    s.ResetEncode();
    detail::WriteLabels(s, labels, /*keep_source=*/false);
    detail::WriteSample(s, timestamp_ms, value);
    WriteTrailer(s, exposure_format, metric_type);
    return series_buf_.AddMessage(s.Bytes());
  }

  void Reset() { series_buf_.Reset(); }
  size_t Size() const { return series_buf_.Size(); }
  proto::RepeatedMessageBuilder& SeriesBuffer() { return series_buf_; }
  const proto::RepeatedMessageBuilder& SeriesBuffer() const { return series_buf_; }
  void SetStalenessMarkersEnabled(bool enabled) { add_staleness_markers_ = enabled; }

 private:
  void WriteTrailer(proto::Buffer& s, int exposure_format, model::MetricType metric_type) const;

  proto::BufferContainer buffers_;
  proto::RepeatedMessageBuilder series_buf_{1};
  bool add_staleness_markers_ = false;
};

}  // namespace quorv::delivery::appender

/*
 * Encodes and decodes a metric time series with its labels, samples and exemplars, and carries
 * histograms, t-digests and a scrape interval as nested records. Each type has a Size(), a
 * MarshalTo() that writes the fields Size() counted, and an Unmarshal() that dispatches on the
 * field number. TimeSeries sits on top: its repeated members are sized, written and appended
 * record by record through the element types' own codecs. Small helpers keep the rule for leaving
 * out zero enums and empty strings the same in sizing and writing.
 */
#include "wire/prompb/series.h"

#include <bit>

#include "wire/decoder.h"
#include "wire/encoder.h"

namespace quorv::wire::prompb {
namespace {

// Looked up on the first call and kept, so later decodes skip the lookup. The four types here
// share this set.
const FileErrors& TypesErrors() {
  static const FileErrors& errs = ErrorsOfFile(kPromTypesFile);
  return errs;
}

// A template because the series fields use several unrelated enum types. The value is
// sign-extended to 64 bits, so a negative one takes a ten-byte varint.
template <class E>
size_t EnumFieldSize(int32_t field, E v) {
  return v != 0 ? VarintFieldSize(field, SignExtend(v)) : 0;
}

// Makes the same zero test as EnumFieldSize; if the two differed, Size() would no longer match the
// bytes written.
template <class E>
void PutEnumField(proto::Buffer& out, int32_t field, E v) {
  if (v != 0) PutVarintField(out, field, SignExtend(v));
}

// An empty string takes no bytes, so after decoding it cannot be told from a field that was never
// sent.
size_t TextFieldSize(int32_t field, const std::string& s) { return s.empty() ? 0 : BytesFieldSize(field, s.size()); }

void PutTextField(proto::Buffer& out, int32_t field, const std::string& s) {
  if (!s.empty()) PutBytesField(out, field, s);
}

}  // namespace

size_t Label::Size() const { return TextFieldSize(1, name) + TextFieldSize(2, value); }

// Returns how far the buffer grew, not its total length, because out may already hold earlier
// records.
size_t Label::MarshalTo(proto::Buffer& out) const {
  const size_t start = out.Len();
  PutTextField(out, 1, name);
  PutTextField(out, 2, value);
  return out.Len() - start;
}

// Each text field replaces the earlier content, so the last occurrence stays, and a field missing
// from the input leaves its member as it was.
Error Label::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, TypesErrors(), "Label");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return d.FieldBytes(wt, "Name", name);
      case 2: return d.FieldBytes(wt, "Value", value);
      default: return d.SkipField();
    }
  });
}

// A value of 1.5 at timestamp 1000 takes 1 + 8 bytes for the double and 1 + 2 for the varint, 12
// in all. A sample with both members zero has size 0.
size_t Sample::Size() const {
  return (value != 0 ? Fixed64FieldSize(1) : 0) + (timestamp != 0 ? VarintFieldSize(2, SignExtend(timestamp)) : 0);
}

size_t Sample::MarshalTo(proto::Buffer& out) const {
  const size_t start = out.Len();
  if (value != 0) PutDoubleField(out, 1, value);
  // A timestamp before the epoch is negative and takes ten bytes after its key.
  if (timestamp != 0) PutVarintField(out, 2, SignExtend(timestamp));
  return out.Len() - start;
}

Error Sample::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, TypesErrors(), "Sample");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return d.FieldDouble(wt, "Value", value);
      case 2: return d.FieldInt64(wt, "Timestamp", timestamp);
      default: return d.SkipField();
    }
  });
}

// Compares bits, so 0.0 and -0.0 differ here although the encoding leaves both out: a -0 sample
// read back into a fresh record is not equal to its source. TimeSeries equality inherits this
// through its samples.
bool Sample::operator==(const Sample& o) const {
  return std::bit_cast<uint64_t>(value) == std::bit_cast<uint64_t>(o.value) && timestamp == o.timestamp;
}

// Value and timestamp are fields 2 and 3 here but 1 and 2 in Sample, since labels take number 1.
size_t Exemplar::Size() const {
  return RepeatedSize(1, labels) + (value != 0 ? Fixed64FieldSize(2) : 0) +
         (timestamp != 0 ? VarintFieldSize(3, SignExtend(timestamp)) : 0);
}

size_t Exemplar::MarshalTo(proto::Buffer& out) const {
  const size_t start = out.Len();
  PutRepeated(out, 1, labels);
  if (value != 0) PutDoubleField(out, 2, value);
  if (timestamp != 0) PutVarintField(out, 3, SignExtend(timestamp));
  return out.Len() - start;
}

// Labels accumulate over the input, while value and timestamp keep the last one read.
Error Exemplar::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, TypesErrors(), "Exemplar");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return d.FieldAppend(wt, "Labels", labels);
      case 2: return d.FieldDouble(wt, "Value", value);
      case 3: return d.FieldInt64(wt, "Timestamp", timestamp);
      default: return d.SkipField();
    }
  });
}

// Mirrors MarshalTo; a field added to one must be added to the other under the same condition.
// Extension numbers 1001 to 1014 have two-byte keys, so even a small enum there costs three bytes.
size_t TimeSeries::Size() const {
  size_t n = RepeatedSize(kSeriesLabels, labels) + RepeatedSize(kSeriesSamples, samples) +
             RepeatedSize(kSeriesExemplars, exemplars) + RepeatedSize(kSeriesHistograms, histograms);
  n += EnumFieldSize(kSeriesType, type);
  n += TextFieldSize(kSeriesUnit, unit);
  n += TextFieldSize(kSeriesHelp, help);
  n += EnumFieldSize(kSeriesMXType, mx_type);
  n += EnumFieldSize(kSeriesSource, source);
  // Only true is written, as the value 1: the three bytes F0 3E 01. False is told by absence.
  if (staleness_markers_enabled) n += VarintFieldSize(kSeriesStalenessMarkersEnabled, 1);
  n += RepeatedSize(kSeriesTdigests, tdigests);
  n += EnumFieldSize(kSeriesDogstatsdSanitizationMode, dogstatsd_sanitization_mode);
  // Presence decides, not the value, so an interval of zero is still counted.
  if (scrape_interval) n += MessageFieldSize(kSeriesScrapeInterval, *scrape_interval);
  n += EnumFieldSize(kSeriesOtelDatapointType, otel_datapoint_type);
  n += EnumFieldSize(kSeriesOtelTemporality, otel_temporality);
  n += EnumFieldSize(kSeriesCostAccountingType, cost_accounting_type);
  n += EnumFieldSize(kSeriesExponentialHistogramVersion, exponential_histogram_version);
  n += EnumFieldSize(kSeriesCanonicalMetricType, canonical_metric_type);
  return n;
}

// The calls follow the field numbers, not the order of the members in the struct:
// cost_accounting_type is declared last but goes out before exponential_histogram_version. Keep to
// the numbers when adding a field, as the order of calls is the order of the bytes.
size_t TimeSeries::MarshalTo(proto::Buffer& out) const {
  const size_t start = out.Len();
  PutRepeated(out, kSeriesLabels, labels);
  PutRepeated(out, kSeriesSamples, samples);
  PutRepeated(out, kSeriesExemplars, exemplars);
  PutRepeated(out, kSeriesHistograms, histograms);
  PutEnumField(out, kSeriesType, type);
  PutTextField(out, kSeriesUnit, unit);
  PutTextField(out, kSeriesHelp, help);
  PutEnumField(out, kSeriesMXType, mx_type);
  PutEnumField(out, kSeriesSource, source);
  if (staleness_markers_enabled) PutVarintField(out, kSeriesStalenessMarkersEnabled, 1);
  PutRepeated(out, kSeriesTdigests, tdigests);
  PutEnumField(out, kSeriesDogstatsdSanitizationMode, dogstatsd_sanitization_mode);
  if (scrape_interval) PutMessageField(out, kSeriesScrapeInterval, *scrape_interval);
  PutEnumField(out, kSeriesOtelDatapointType, otel_datapoint_type);
  PutEnumField(out, kSeriesOtelTemporality, otel_temporality);
  PutEnumField(out, kSeriesCostAccountingType, cost_accounting_type);
  PutEnumField(out, kSeriesExponentialHistogramVersion, exponential_histogram_version);
  PutEnumField(out, kSeriesCanonicalMetricType, canonical_metric_type);
  return out.Len() - start;
}

// Repeated members grow and single ones are overwritten, so reusing a record without resetting it
// mixes two series. An error stops the decode and leaves what was stored up to then.
Error TimeSeries::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, TypesErrors(), "TimeSeries");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case kSeriesLabels: return d.FieldAppend(wt, "Labels", labels);
      case kSeriesSamples: return d.FieldAppend(wt, "Samples", samples);
      case kSeriesExemplars: return d.FieldAppend(wt, "Exemplars", exemplars);
      case kSeriesHistograms: return d.FieldAppend(wt, "Histograms", histograms);
      case kSeriesType: return d.FieldEnum(wt, "Type", type);
      case kSeriesUnit: return d.FieldBytes(wt, "Unit", unit);
      case kSeriesHelp: return d.FieldBytes(wt, "Help", help);
      case kSeriesMXType: return d.FieldEnum(wt, "MXType", mx_type);
      case kSeriesSource: return d.FieldEnum(wt, "Source", source);
      case kSeriesStalenessMarkersEnabled: return d.FieldBool(wt, "StalenessMarkersEnabled", staleness_markers_enabled);
      case kSeriesTdigests: return d.FieldAppend(wt, "Tdigests", tdigests);
      case kSeriesDogstatsdSanitizationMode:
        return d.FieldEnum(wt, "DogstatsdSanitizationMode", dogstatsd_sanitization_mode);
      case kSeriesScrapeInterval:
        // A second occurrence merges into the interval already present.
        if (wt != kWireBytes) return d.WrongWireType("ScrapeInterval", wt);
        // Created only once the wire type has passed, because presence alone makes the writer emit
        // the field. The test spares an interval that is already there, which emplace would reset
        // to its defaults.
        if (!scrape_interval) scrape_interval.emplace();
        return d.FieldMessage(wt, "ScrapeInterval", *scrape_interval);
      case kSeriesOtelDatapointType: return d.FieldEnum(wt, "OtelDatapointType", otel_datapoint_type);
      case kSeriesOtelTemporality: return d.FieldEnum(wt, "OtelTemporality", otel_temporality);
      case kSeriesCostAccountingType: return d.FieldEnum(wt, "CostAccountingType", cost_accounting_type);
      case kSeriesExponentialHistogramVersion:
        return d.FieldEnum(wt, "ExponentialHistogramVersion", exponential_histogram_version);
      case kSeriesCanonicalMetricType: return d.FieldEnum(wt, "CanonicalMetricType", canonical_metric_type);
      // The record has no place for unknown fields, so they are lost when a decoded series is
      // encoded again.
      default: return d.SkipField();
    }
  });
}

}  // namespace quorv::wire::prompb

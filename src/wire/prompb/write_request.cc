/*
 * Encodes and decodes the outer write request, which is a list of series followed by a list of
 * metric metadata. The request handles only its two repeated fields and leaves the content of each
 * record to the element's own codec. Marshal() measures with Size(), fills one buffer through
 * MarshalTo() and returns it as a string.
 */
#include "wire/prompb/write_request.h"

#include "wire/decoder.h"
#include "wire/encoder.h"

namespace quorv::wire::prompb {

// Numbers go from 2 to 4, and the writer and reader below use the same four numbers. Empty strings
// and a zero type take no bytes.
size_t MetricMetadata::Size() const {
  size_t n = 0;
  if (type != 0) n += VarintFieldSize(1, SignExtend(type));
  if (!metric_family_name.empty()) n += BytesFieldSize(2, metric_family_name.size());
  if (!help.empty()) n += BytesFieldSize(4, help.size());
  if (!unit.empty()) n += BytesFieldSize(5, unit.size());
  return n;
}

size_t MetricMetadata::MarshalTo(proto::Buffer& out) const {
  const size_t start = out.Len();
  if (type != 0) PutVarintField(out, 1, SignExtend(type));
  if (!metric_family_name.empty()) PutBytesField(out, 2, metric_family_name);
  if (!help.empty()) PutBytesField(out, 4, help);
  if (!unit.empty()) PutBytesField(out, 5, unit);
  return out.Len() - start;
}

Error MetricMetadata::Unmarshal(std::span<const uint8_t> data) {
  static const FileErrors& errs = ErrorsOfFile(kPromTypesFile);
  Decoder d(data, errs, "MetricMetadata");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return d.FieldEnum(wt, "Type", type);
      case 2: return d.FieldBytes(wt, "MetricFamilyName", metric_family_name);
      case 4: return d.FieldBytes(wt, "Help", help);
      case 5: return d.FieldBytes(wt, "Unit", unit);
      // A field 3 lands here too and is skipped like other unknown numbers.
      default: return d.SkipField();
    }
  });
}

size_t WriteRequest::Size() const {
  size_t n = 0;
  for (const auto& ts : timeseries) n += MessageFieldSize(kWriteRequestTimeseries, ts);
  for (const auto& m : metadata) n += MessageFieldSize(kWriteRequestMetadata, m);
  return n;
}

// Series come before metadata whatever order they were decoded in; order within each list is kept.
size_t WriteRequest::MarshalTo(proto::Buffer& out) const {
  const size_t start = out.Len();
  for (const auto& ts : timeseries) PutMessageField(out, kWriteRequestTimeseries, ts);
  for (const auto& m : metadata) PutMessageField(out, kWriteRequestMetadata, m);
  return out.Len() - start;
}

std::string WriteRequest::Marshal() const {
  // Sizing first lets the buffer start with room for the whole encoding. The returned string is a
  // copy, so it outlives the buffer.
  proto::Buffer out = proto::NewBufferWithCapacity(Size());
  MarshalTo(out);
  return std::string(out.View());
}

Error WriteRequest::Unmarshal(std::span<const uint8_t> data) {
  static const FileErrors& errs = ErrorsOfFile(kPromRemoteFile);
  Decoder d(data, errs, "WriteRequest");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case kWriteRequestTimeseries: return d.FieldAppend(wt, "Timeseries", timeseries);
      case kWriteRequestMetadata: return d.FieldAppend(wt, "Metadata", metadata);
      default: return d.SkipField();
    }
  });
}

}  // namespace quorv::wire::prompb

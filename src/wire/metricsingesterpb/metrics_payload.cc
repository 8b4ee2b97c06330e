/*
 * Sizes, writes and reads the ingest request and the messages nested in it. A nested message is
 * preceded by its length, so each Size must count exactly the fields that the matching MarshalTo
 * writes, under the same conditions. The record's own encoder and AppendIngestPayload share one
 * pair of helpers, which keeps their bytes equal. The Unmarshal methods do not clear the record
 * first: what they read is merged into what is already there.
 */
#include "wire/metricsingesterpb/metrics_payload.h"

#include "wire/decoder.h"
#include "wire/encoder.h"

namespace quorv::wire::metricsingesterpb {
namespace {

// Keeps the reference after the first call, so later decodes skip the lock and the map lookup in
// ErrorsOfFile. The pair lives as long as the process, so the reference cannot dangle.
const FileErrors& IngesterErrors() {
  static const FileErrors& errs = ErrorsOfFile(kMetricsIngesterFile);
  return errs;
}

// A map entry always carries both members, even empty ones.
size_t EntrySize(const std::string& key, const std::string& value) {
  // For job=x this is 5 + 3 = 8 bytes; for an empty key and value it is 4.
  return BytesFieldSize(1, key.size()) + BytesFieldSize(2, value.size());
}

// The payload's fields without their enclosing key.
size_t PayloadSize(const MetricsPayload_Metadata* metadata, MetricsEncoding encoding, size_t data_len,
                   const prompb::WriteRequest* write_request) {
  // The conditions here must mirror those in PutPayload. The sum is written as the length prefix
  // ahead of the fields, so a mismatch would make a reader cut the payload in the wrong place.
  size_t n = 0;
  if (metadata) n += MessageFieldSize(1, *metadata);
  // Zero is the default and is left out. Sign extension makes a negative value count as ten bytes,
  // as it is written.
  if (encoding != 0) n += VarintFieldSize(2, SignExtend(encoding));
  if (data_len != 0) n += BytesFieldSize(3, data_len);
  if (write_request) n += MessageFieldSize(4, *write_request);
  return n;
}

// Writes in ascending field order. A null pointer means absent, while a pointer to an empty
// message still writes its key and a zero length.
void PutPayload(proto::Buffer& out, const MetricsPayload_Metadata* metadata, MetricsEncoding encoding,
                std::span<const uint8_t> data, const prompb::WriteRequest* write_request) {
  if (metadata) PutMessageField(out, 1, *metadata);
  if (encoding != 0) PutVarintField(out, 2, SignExtend(encoding));
  if (!data.empty()) {
    PutKey(out, 3, kWireBytes);
    // Writes the length prefix itself, so only the key is put before it.
    out.EncodeRawBytes(data);
  }
  if (write_request) PutMessageField(out, 4, *write_request);
}

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

size_t MetricsPayload_Metadata::Size() const {
  size_t n = 0;
  for (const auto& [k, v] : common_labels) n += BytesFieldSize(1, EntrySize(k, v));
  if (unset_timestamp_default) n += MessageFieldSize(2, *unset_timestamp_default);
  if (default_unix_timestamp_millis != 0) n += Fixed64FieldSize(3);
  return n;
}

size_t MetricsPayload_Metadata::MarshalTo(proto::Buffer& out) const {
  // The buffer may already hold other output, so the result is the growth since this point and not
  // the total length.
  const size_t start = out.Len();
  for (const auto& [k, v] : common_labels) {
    PutKey(out, 1, kWireBytes);
    // The length has to come before the entry, so it is computed from the strings and not measured
    // afterwards.
    out.EncodeVarint(EntrySize(k, v));
    PutBytesField(out, 1, k);
    PutBytesField(out, 2, v);
  }
  if (unset_timestamp_default) PutMessageField(out, 2, *unset_timestamp_default);
  if (default_unix_timestamp_millis != 0) PutFixed64Field(out, 3, default_unix_timestamp_millis);
  return out.Len() - start;
}

Error MetricsPayload_Metadata::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, IngesterErrors(), "Metadata");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: {
        if (wt != kWireBytes) return d.WrongWireType("CommonLabels", wt);
        std::span<const uint8_t> entry;
        // Fresh for each entry, so nothing leaks in from the one before.
        std::string key, value;
        if (Error e = d.Bytes(entry)) return e;
        if (Error e = DecodeMapEntry(entry, IngesterErrors(), "CommonLabelsEntry", key, value)) return e;
        // A repeated key takes the later value: job=x followed by job=y leaves y.
        common_labels.insert_or_assign(std::move(key), std::move(value));
        return {};
      }
      case 2:
        // Checked before the member is created; otherwise a field of the wrong type would leave an
        // empty timestamp marked as present.
        if (wt != kWireBytes) return d.WrongWireType("UnsetTimestampDefault", wt);
        if (!unset_timestamp_default) unset_timestamp_default.emplace();
        return d.FieldMessage(wt, "UnsetTimestampDefault", *unset_timestamp_default);
      case 3: return d.FieldFixed64(wt, "DefaultUnixTimestampMillis", default_unix_timestamp_millis);
      default: return d.SkipField();
    }
  });
}

size_t MetricsPayload::Size() const {
  return PayloadSize(metadata ? &*metadata : nullptr, encoding, data.size(), write_request ? &*write_request : nullptr);
}

size_t MetricsPayload::MarshalTo(proto::Buffer& out) const {
  const size_t start = out.Len();
  PutPayload(out, metadata ? &*metadata : nullptr, encoding, AsBytes(data), write_request ? &*write_request : nullptr);
  return out.Len() - start;
}

Error MetricsPayload::Unmarshal(std::span<const uint8_t> in) {
  Decoder d(in, IngesterErrors(), "MetricsPayload");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1:
        if (wt != kWireBytes) return d.WrongWireType("Metadata", wt);
        // Created only if absent, so a second occurrence of the field merges into the first
        // instead of replacing it.
        if (!metadata) metadata.emplace();
        return d.FieldMessage(wt, "Metadata", *metadata);
      case 2: return d.FieldEnum(wt, "Encoding", encoding);
      case 3: return d.FieldBytes(wt, "Data", data);
      case 4:
        if (wt != kWireBytes) return d.WrongWireType("WriteRequest", wt);
        if (!write_request) write_request.emplace();
        return d.FieldMessage(wt, "WriteRequest", *write_request);
      default: return d.SkipField();
    }
  });
}

size_t IngestRequest::Size() const {
  size_t n = 0;
  for (const auto& p : metrics_payload) n += MessageFieldSize(kIngestRequestMetricsPayload, p);
  return n;
}

size_t IngestRequest::MarshalTo(proto::Buffer& out) const {
  const size_t start = out.Len();
  for (const auto& p : metrics_payload) PutMessageField(out, kIngestRequestMetricsPayload, p);
  return out.Len() - start;
}

std::string IngestRequest::Marshal() const {
  // Size() is worked out first, so the buffer starts with room for the whole request.
  proto::Buffer out = proto::NewBufferWithCapacity(Size());
  MarshalTo(out);
  return std::string(out.View());
}

Error IngestRequest::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, IngesterErrors(), "IngestRequest");
  return d.Fields([&](int32_t field, int wt) -> Error {
    // Each occurrence adds one payload to the list; unknown fields are skipped, not rejected.
    return field == kIngestRequestMetricsPayload ? d.FieldAppend(wt, "MetricsPayload", metrics_payload) : d.SkipField();
  });
}

void AppendIngestPayload(proto::Buffer& out, const MetricsPayload_Metadata* metadata, MetricsEncoding encoding,
                         std::span<const uint8_t> data) {
  PutKey(out, kIngestRequestMetricsPayload, kWireBytes);
  // With no metadata, a zero encoding and no data the length is 0, and the payload comes out as 52
  // 00. The final null says that no write request is included, here and in the call below; the two
  // must match.
  out.EncodeVarint(PayloadSize(metadata, encoding, data.size(), nullptr));
  PutPayload(out, metadata, encoding, data, nullptr);
}

}  // namespace quorv::wire::metricsingesterpb

/*
 * Writes log objects as msgpack in two ways: the Encoder builds each frame from the field-count
 * tables and gathers objects in its own buffer until Reset, while the fast functions append a
 * ready-made four-byte header to the caller's vector. Both use the same helpers for entry and
 * metadata values, so only the frames could differ, and the header constants must equal what
 * EncodeFrame writes.
 */
#include "retry/commitlog/encoder.h"

namespace quorv::retry::commitlog {
namespace {

using namespace msgpack;  // NOLINT(google-build-using-namespace)

int CurrentFields(ObjectType t) { return kCurrNumObjectFields[static_cast<size_t>(t) - 1]; }

void Reserve(std::vector<uint8_t>& buf, size_t add) {
  const size_t need = buf.size() + add;
  // Reserves twice the need so that repeated appends to one buffer seldom reallocate: 20 bytes
  // into an empty vector reserve 40.
  if (need > buf.capacity()) buf.reserve(2 * need);
}

// Must list the same fields as AppendLogEntryValues. Value adds a constant because a float64 has
// one size.
size_t LogEntryValuesSize(const schema::LogEntry& e) {
  return UintSize(e.Index) + IntSize(e.Create) + BytesSize(e.Metadata) + IntSize(e.Timestamp) + kFloat64Size +
         UintSize(e.Unit) + BytesSize(e.Annotation);
}

void AppendLogEntryValues(std::vector<uint8_t>& buf, const schema::LogEntry& e) {
  // The decoders read by position, so this order is the format.
  AppendUint(buf, e.Index);
  AppendInt(buf, e.Create);
  AppendBytes(buf, e.Metadata);
  AppendInt(buf, e.Timestamp);
  AppendFloat64(buf, e.Value);
  AppendUint(buf, e.Unit);
  AppendBytes(buf, e.Annotation);
}

size_t LogMetadataValuesSize(const schema::LogMetadata& m) {
  return BytesSize(m.ID) + BytesSize(m.Namespace) + UintSize(m.Shard) + BytesSize(m.EncodedTags);
}

void AppendLogMetadataValues(std::vector<uint8_t>& buf, const schema::LogMetadata& m) {
  AppendBytes(buf, m.ID);
  AppendBytes(buf, m.Namespace);
  AppendUint(buf, m.Shard);
  // A fourth value, although the frame announces three.
  AppendBytes(buf, m.EncodedTags);
}

}  // namespace

void Encoder::Reset() {
  buf_.clear();
  err_ = {};
}

void Encoder::EncodeFrame(ObjectType type, int fields) {
  AppendInt(buf_, kEncodingVersion);
  AppendArrayHeader(buf_, CurrentFields(ObjectType::kRootArray));
  AppendInt(buf_, static_cast<int64_t>(type));
  // A negative count means the table's own; a log info then starts 01 92 07 93.
  AppendArrayHeader(buf_, fields < 0 ? CurrentFields(type) : fields);
}

Error Encoder::EncodeLogInfo(const schema::LogInfo& info) {
  if (err_) return err_;
  EncodeFrame(ObjectType::kLogInfo);
  AppendInt(buf_, info.DeprecatedDoNotUseStart);
  AppendInt(buf_, info.DeprecatedDoNotUseDuration);
  AppendInt(buf_, info.Index);
  return err_;
}

Error Encoder::EncodeLogEntry(const schema::LogEntry& entry) {
  if (err_) return err_;
  EncodeFrame(ObjectType::kLogEntry);
  AppendLogEntryValues(buf_, entry);
  return err_;
}

Error Encoder::EncodeLogMetadata(const schema::LogMetadata& metadata) {
  if (err_) return err_;
  EncodeFrame(ObjectType::kLogMetadata);
  AppendLogMetadataValues(buf_, metadata);
  return err_;
}

Error EncodeLogEntryFast(std::vector<uint8_t>& buf, const schema::LogEntry& entry) {
  // Sized up front, so header and values need at most one reallocation.
  Reserve(buf, kLogEntryHeader.size() + LogEntryValuesSize(entry));
  buf.insert(buf.end(), kLogEntryHeader.begin(), kLogEntryHeader.end());
  AppendLogEntryValues(buf, entry);
  return {};
}

Error EncodeLogMetadataFast(std::vector<uint8_t>& buf, const schema::LogMetadata& metadata) {
  Reserve(buf, kLogMetadataHeader.size() + LogMetadataValuesSize(metadata));
  buf.insert(buf.end(), kLogMetadataHeader.begin(), kLogMetadataHeader.end());
  AppendLogMetadataValues(buf, metadata);
  return {};
}

}  // namespace quorv::retry::commitlog

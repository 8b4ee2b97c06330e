#pragma once

#include <cstdint>
#include <vector>

#include "base/errors/error.h"
#include "retry/commitlog/schema.h"

namespace quorv::retry::commitlog {

// Writes whole objects, each framed by version, root array and type, into a buffer of its own that Reset
// empties and keeps. The error is sticky until Reset, as for every encoder of the codec, though no form this
// encoder writes can fail.
class Encoder {
 public:
  explicit Encoder(LegacyEncodingOptions legacy = DefaultLegacyEncodingOptions) : legacy_(legacy) {}

  void Reset();
  // The bytes encoded since the last Reset; they alias the buffer.
  msgpack::Bytes Bytes() const { return buf_; }

  Error EncodeLogInfo(const schema::LogInfo& info);
  Error EncodeLogEntry(const schema::LogEntry& entry);
  Error EncodeLogMetadata(const schema::LogMetadata& metadata);

  // Index-file objects, in the layouts the legacy options choose. A layout-3 index entry ends with the Adler-32
  // of its own bytes from the version byte to the end of EncodedTags.
  Error EncodeIndexInfo(const schema::IndexInfo& info);
  Error EncodeIndexEntry(const schema::IndexEntry& entry);
  Error EncodeIndexSummary(const schema::IndexSummary& summary);

 private:
  // Version, root array and type, then the field array header of `fields` (the type's current count by default).
  void EncodeFrame(ObjectType type, int fields = -1);

  LegacyEncodingOptions legacy_;
  std::vector<uint8_t> buf_;
  Error err_;
};

// Append the object after buf's current length, with the same bytes as the Encoder. buf grows to twice what it
// needs when it lacks room, so a reused buffer stops allocating once it has seen the largest record.
Error EncodeLogEntryFast(std::vector<uint8_t>& buf, const schema::LogEntry& entry);
Error EncodeLogMetadataFast(std::vector<uint8_t>& buf, const schema::LogMetadata& metadata);

}  // namespace quorv::retry::commitlog

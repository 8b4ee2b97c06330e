#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/errors/error.h"
#include "retry/commitlog/schema.h"

namespace quorv::retry::commitlog {

// "EOF": the end of a stream at a boundary where it may end.
const Error& ErrEOF();
// "unexpected EOF": the end of a stream inside something that had begun.
const Error& ErrUnexpectedEOF();

// A stream over one byte slice, read by the general-path decoder. It keeps one byte that can be unread.
class ByteDecoderStream {
 public:
  void Reset(msgpack::Bytes b);
  // Fills out: the unread byte first, then bytes from the position; ErrEOF with nothing to deliver.
  Result<size_t> Read(std::span<uint8_t> out);
  Result<uint8_t> ReadByte();
  Error UnreadByte();
  msgpack::Bytes Bytes() const { return bytes_; }
  // Moves the position by n from where it stands (a pending unread byte does not count).
  Error Skip(int64_t n);
  int64_t Remaining() const;
  int64_t Offset() const { return static_cast<int64_t>(bytes_.size()) - Remaining(); }

  // The bytes from the position on, ignoring a pending unread byte; the decoder reads values from it and skips them.
  msgpack::Bytes Rest() const { return bytes_.subspan(pos_); }

 private:
  msgpack::Bytes bytes_;
  size_t pos_ = 0;
  int last_read_byte_ = -1;
  int unread_byte_ = -1;
};

// Where a decoded summary's ID lies in the bytes it was decoded from.
struct IndexSummaryToken {
  uint32_t idStartOffset = 0;
  uint32_t idLength = 0;

  msgpack::Bytes ID(msgpack::Bytes buf) const;
  // The summary's IndexEntryOffset, read again from the bytes after the ID; -1 and the error on failure.
  Result<int64_t> IndexOffset(msgpack::Bytes buf, ByteDecoderStream& stream) const;
};

// Where the rest of a log entry stands after DecodeLogEntryUniqueIndex.
struct DecodeLogEntryRemainingToken {
  int64_t numFieldsToSkip1 = 0;  // extra root-array elements
  int64_t numFieldsToSkip2 = 0;  // extra log-entry fields
};

// Reads whole objects from a ByteDecoderStream: version, root array and type checked, at least the minimum
// field count required, fields beyond the current count skipped. Byte strings are slices of the stream's bytes.
// The first error is kept until Reset and returned by every later call without reading.
class Decoder {
 public:
  explicit Decoder(LegacyEncodingOptions legacy = DefaultLegacyEncodingOptions) : legacy_(legacy) {}

  void Reset(ByteDecoderStream* stream);

  Result<schema::LogInfo> DecodeLogInfo();
  Result<schema::LogEntry> DecodeLogEntry();
  Result<schema::LogMetadata> DecodeLogMetadata();
  // The frame, field count and Index of a log entry, so a caller can pick entries by index cheaply.
  Result<std::pair<DecodeLogEntryRemainingToken, uint64_t>> DecodeLogEntryUniqueIndex();
  Result<schema::LogEntry> DecodeLogEntryRemaining(const DecodeLogEntryRemainingToken& token, uint64_t index);

  // Index-file objects, in the layouts the legacy options choose; optional fields missing from older layouts stay
  // zero or absent. A layout-3 index entry's checksum is verified.
  Result<schema::IndexInfo> DecodeIndexInfo();
  Result<schema::IndexEntry> DecodeIndexEntry();
  Result<std::pair<schema::IndexSummary, IndexSummaryToken>> DecodeIndexSummary();

 private:
  // The extra root elements after the object.
  Result<int64_t> DecodeRootObject(ObjectType type);
  // The announced count minus the current one (never below 0).
  // With override, the minimum and current counts come from it instead of the tables.
  Result<int64_t> CheckNumFieldsFor(ObjectType type, std::optional<std::pair<int, int>> override = std::nullopt);
  Result<int64_t> AnnouncedFieldsFor(ObjectType type, std::optional<std::pair<int, int>> override, int64_t& announced);
  Error Skip(int64_t count);
  Error Store(Error err);

  int64_t DecodeInt();
  uint64_t DecodeUint();
  double DecodeFloat64();
  OptBytes DecodeBytes();
  int64_t DecodeArrayLen();

  Result<schema::LogEntry> DecodeLogEntryTail(const DecodeLogEntryRemainingToken& token, uint64_t index);

  LegacyEncodingOptions legacy_;
  ByteDecoderStream* stream_ = nullptr;
  Error err_;
};

// Decode one record from its bytes without copying: the 4-byte frame is skipped unread and the values read in
// order; bytes after the last value are ignored. Byte strings are slices of b.
Result<schema::LogEntry> DecodeLogEntryFast(Bytes b);
Result<schema::LogMetadata> DecodeLogMetadataFast(Bytes b);

}  // namespace quorv::retry::commitlog

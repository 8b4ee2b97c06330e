// The index-file objects of the object codec: index info, index entry and index summary, in their current and
// legacy layouts.
#include <zlib.h>

#include "retry/commitlog/decoder.h"
#include "retry/commitlog/encoder.h"

namespace quorv::retry::commitlog {
namespace {

using namespace msgpack;  // NOLINT(google-build-using-namespace)

// Object types count from 1 and the table from 0, hence the - 1; a type of 0 would index far
// outside it.
int CurrentFields(ObjectType t) { return kCurrNumObjectFields[static_cast<size_t>(t) - 1]; }
int MinFields(ObjectType t) { return kMinNumObjectFields[static_cast<size_t>(t) - 1]; }

uint32_t Adler32(Bytes b) {
  // The inner call with Z_NULL returns the starting value of the checksum, which is 1, so empty
  // input gives 1.
  return static_cast<uint32_t>(adler32(adler32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

// Fields each index-info layout writes; 5 and any other value take the current count.
int IndexInfoFields(int version) {
  switch (version) {
    case 1: return 6;
    case 2: return 8;
    case 3: return 9;
    case 4: return 10;
    default: return CurrentFields(ObjectType::kIndexInfo);
  }
}

Error InvalidIndexEntryVersion(int version) {
  return errors::Errorf("invalid legacyEncodingIndexEntryVersion provided: {}", version);
}

}  // namespace

// Writes the fields in a fixed order and stops early for the older layouts, each of which is a
// prefix of the next. The places of the early returns must agree with IndexInfoFields, because the
// count goes out in the frame before the fields. Layout 2, for example, has four integers, two
// nested arrays, SnapshotTime and FileType, which makes 8.
Error Encoder::EncodeIndexInfo(const schema::IndexInfo& info) {
  if (err_) return err_;
  const int version = legacy_.EncodeLegacyIndexInfoVersion;
  EncodeFrame(ObjectType::kIndexInfo, IndexInfoFields(version));
  AppendInt(buf_, info.BlockStart);
  AppendInt(buf_, info.BlockSize);
  AppendInt(buf_, info.Entries);
  AppendInt(buf_, info.MajorVersion);
  // A nested array counts as one field of the outer object, however many values it holds.
  AppendArrayHeader(buf_, CurrentFields(ObjectType::kIndexSummariesInfo));
  AppendInt(buf_, info.Summaries.Summaries);
  AppendArrayHeader(buf_, CurrentFields(ObjectType::kIndexBloomFilterInfo));
  AppendInt(buf_, info.BloomFilter.NumElementsM);
  AppendInt(buf_, info.BloomFilter.NumHashesK);
  if (version == 1) return {};
  AppendInt(buf_, info.SnapshotTime);
  AppendInt(buf_, info.FileType);
  if (version == 2) return {};
  AppendBytes(buf_, info.SnapshotID);
  if (version == 3) return {};
  AppendInt(buf_, info.VolumeIndex);
  if (version == 4) return {};
  AppendInt(buf_, info.MinorVersion);
  return {};
}

Error Encoder::EncodeIndexEntry(const schema::IndexEntry& entry) {
  if (err_) return err_;
  const int version = legacy_.EncodeLegacyIndexEntryVersion;
  // Unlike index info, where an unknown version means the current layout, an entry refuses it. The
  // error is kept in err_, so later calls on this encoder return it too.
  if (version < 1 || version > 3) {
    err_ = InvalidIndexEntryVersion(version);
    return err_;
  }
  // The buffer may already hold earlier objects. The checksum must start at this entry's own
  // frame, so the position is taken before the frame is written.
  const size_t start = buf_.size();
  EncodeFrame(ObjectType::kIndexEntry, version == 1 ? 5 : version == 2 ? 6 : CurrentFields(ObjectType::kIndexEntry));
  AppendInt(buf_, entry.Index);
  AppendBytes(buf_, entry.ID);
  AppendInt(buf_, entry.Size);
  AppendInt(buf_, entry.Offset);
  AppendInt(buf_, entry.DataChecksum);
  if (version == 1) return {};
  AppendBytes(buf_, entry.EncodedTags);
  if (version == 2) return {};
  // The sum is computed before AppendInt adds to the buffer, so it covers the frame and the six
  // fields before it but not itself.
  AppendInt(buf_, Adler32(msgpack::Bytes(buf_).subspan(start)));
  return {};
}

Error Encoder::EncodeIndexSummary(const schema::IndexSummary& summary) {
  if (err_) return err_;
  EncodeFrame(ObjectType::kIndexSummary);
  AppendInt(buf_, summary.Index);
  AppendBytes(buf_, summary.ID);
  AppendInt(buf_, summary.IndexEntryOffset);
  return {};
}

// Reads the fields that both the chosen layout and the written object have, then skips what is
// left. The integer reads return plain values and leave a failure in err_, which is why it is
// tested between the groups and before the result is returned.
Result<schema::IndexInfo> Decoder::DecodeIndexInfo() {
  if (err_) return Fail(err_);
  const int version = legacy_.DecodeLegacyIndexInfoVersion;
  auto root_skip = DecodeRootObject(ObjectType::kIndexInfo);
  if (!root_skip) return Fail(root_skip.error());
  std::optional<std::pair<int, int>> override;
  // The pair holds the smallest field count to accept and the count this layout knows. Without it
  // the current counts apply.
  if (version >= 1 && version <= 4) override = std::pair{MinFields(ObjectType::kIndexInfo), IndexInfoFields(version)};
  int64_t announced = 0;
  auto skip = AnnouncedFieldsFor(ObjectType::kIndexInfo, override, announced);
  if (!skip) return Fail(skip.error());
  schema::IndexInfo info;
  info.BlockStart = DecodeInt();
  info.BlockSize = DecodeInt();
  info.Entries = DecodeInt();
  info.MajorVersion = DecodeInt();
  // A failure in the integers above has to surface here, before the next bytes are taken for a
  // nested header.
  if (err_) return Fail(err_);
  auto summaries_skip = CheckNumFieldsFor(ObjectType::kIndexSummariesInfo);
  if (!summaries_skip) return Fail(summaries_skip.error());
  info.Summaries.Summaries = DecodeInt();
  (void)Skip(*summaries_skip);
  if (err_) return Fail(err_);
  auto bloom_skip = CheckNumFieldsFor(ObjectType::kIndexBloomFilterInfo);
  if (!bloom_skip) return Fail(bloom_skip.error());
  info.BloomFilter.NumElementsM = DecodeInt();
  info.BloomFilter.NumHashesK = DecodeInt();
  (void)Skip(*bloom_skip);
  const bool current = version < 1 || version > 4;
  // Two conditions guard the later fields: the layout asked for must know them and the object must
  // have announced them. An object written in layout 2 announces 8 fields, so the current reader
  // takes SnapshotTime and FileType (8 > 7) but leaves SnapshotID unset (8 > 8 fails). The other
  // way round, layout 4 reading 11 fields leaves MinorVersion to the skip below.
  if ((current || version >= 2) && announced > 7) {
    info.SnapshotTime = DecodeInt();
    info.FileType = DecodeInt();
  }
  if ((current || version >= 3) && announced > 8) info.SnapshotID = DecodeBytes();
  if ((current || version >= 4) && announced > 9) info.VolumeIndex = DecodeInt();
  if (current && announced > 10) info.MinorVersion = DecodeInt();
  (void)Skip(*skip);
  (void)Skip(*root_skip);
  if (err_) return Fail(err_);
  return info;
}

// Reads an entry in one of three layouts. Layouts 1 and 2 end without a checksum; layout 3
// verifies one when the object announces it. Failures are stored in the decoder, so it stays
// failed for the next call.
Result<schema::IndexEntry> Decoder::DecodeIndexEntry() {
  if (err_) return Fail(err_);
  const int version = legacy_.DecodeLegacyIndexEntryVersion;
  if (version < 1 || version > 3) return Fail(Store(InvalidIndexEntryVersion(version)));
  // The checksum covers every byte from the version up to the checksum itself.
  const int64_t start = stream_ ? stream_->Offset() : 0;
  auto root_skip = DecodeRootObject(ObjectType::kIndexEntry);
  if (!root_skip) return Fail(root_skip.error());
  std::optional<std::pair<int, int>> override;
  if (version == 1) override = std::pair{5, 5};
  if (version == 2) override = std::pair{5, 6};
  int64_t announced = 0;
  auto skip = AnnouncedFieldsFor(ObjectType::kIndexEntry, override, announced);
  if (!skip) return Fail(skip.error());
  schema::IndexEntry e;
  e.Index = DecodeInt();
  e.ID = DecodeBytes();
  e.Size = DecodeInt();
  e.Offset = DecodeInt();
  e.DataChecksum = DecodeInt();
  // Shared ending for entries without a checksum. It takes the skip counts by reference, and
  // leaves the stream after the object by stepping over inner fields first and root fields second.
  auto finish = [&]() -> Result<schema::IndexEntry> {
    (void)Skip(*skip);
    (void)Skip(*root_skip);
    if (err_) return Fail(err_);
    return e;
  };
  // The announced count matters as well as the version: a layout 1 entry read as layout 3
  // announces 5 fields and ends here, with no tags and no checksum test.
  if (version == 1 || announced < 6) return finish();
  e.EncodedTags = DecodeBytes();
  if (version == 2 || announced < 7) return finish();
  (void)Skip(*skip);
  if (err_) return Fail(err_);
  // The sum has to be taken now, while the stream still stands just before the stored checksum.
  const uint32_t sum =
      Adler32(stream_->Bytes().subspan(static_cast<size_t>(start), static_cast<size_t>(stream_->Offset() - start)));
  // The checksum is read from a separate view, which ReadInt shortens. The difference in size is
  // the length of the encoded integer, and the stream is then moved by that much.
  msgpack::Bytes rest = stream_->Rest();
  const size_t before = rest.size();
  auto checksum = ReadInt(rest);
  if (!checksum) {
    return Fail(Store(errors::Errorf("decode index entry encountered error: {}", checksum.error().Message())));
  }
  (void)stream_->Skip(static_cast<int64_t>(before - rest.size()));
  if (*checksum != static_cast<int64_t>(sum)) {
    return Fail(Store(errors::New("decode index entry encountered checksum mismatch")));
  }
  e.IndexChecksum = *checksum;
  (void)Skip(*root_skip);
  if (err_) return Fail(err_);
  return e;
}

Result<std::pair<schema::IndexSummary, IndexSummaryToken>> Decoder::DecodeIndexSummary() {
  if (err_) return Fail(err_);
  auto root_skip = DecodeRootObject(ObjectType::kIndexSummary);
  if (!root_skip) return Fail(root_skip.error());
  auto skip = CheckNumFieldsFor(ObjectType::kIndexSummary);
  if (!skip) return Fail(skip.error());
  schema::IndexSummary s;
  s.Index = DecodeInt();
  // The ID's bytes begin after its length header.
  const int64_t at = stream_ ? stream_->Offset() : 0;
  s.ID = DecodeBytes();
  s.IndexEntryOffset = DecodeInt();
  (void)Skip(*skip);
  (void)Skip(*root_skip);
  if (err_) return Fail(err_);
  IndexSummaryToken token;
  const size_t id_len = s.ID ? s.ID->size() : 0;
  // The offset is the distance from the start of the stream's bytes to the ID, which requires the
  // ID to be a view into those bytes and not a copy. The token therefore fits just the buffer that
  // was decoded, or one with the same contents.
  token.idStartOffset = static_cast<uint32_t>(s.ID ? static_cast<size_t>(s.ID->data() - stream_->Bytes().data())
                                                   : static_cast<size_t>(at));
  token.idLength = static_cast<uint32_t>(id_len);
  return std::pair{s, token};
}

msgpack::Bytes IndexSummaryToken::ID(msgpack::Bytes buf) const {
  // Adding as size_t keeps two large 32-bit values from wrapping where size_t is 64 bits wide. A
  // range beyond the buffer gives an empty view.
  if (static_cast<size_t>(idStartOffset) + idLength > buf.size()) return {};
  return buf.subspan(idStartOffset, idLength);
}

Result<int64_t> IndexSummaryToken::IndexOffset(msgpack::Bytes buf, ByteDecoderStream& stream) const {
  // The entry offset is the field written directly after the ID, so it can be read without
  // decoding the whole summary. The caller's stream is reset to that place, and the integer is
  // read from a copy of its view.
  const size_t after = static_cast<size_t>(idStartOffset) + idLength;
  if (after > buf.size()) return Fail(errors::New("index summary token lies beyond the bytes"));
  stream.Reset(buf.subspan(after));
  msgpack::Bytes rest = stream.Rest();
  auto v = ReadInt(rest);
  if (!v) return Fail(errors::Propagate(v.error()));
  return *v;
}

}  // namespace quorv::retry::commitlog

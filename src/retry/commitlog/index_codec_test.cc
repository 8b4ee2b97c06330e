/*
 * Runs index info, entries and summaries through the encoder and back through the decoder. For
 * info and entries the two sides may use different layouts, which shows what survives when old and
 * new meet. An entry is also damaged on purpose to trigger its checksum, and a summary's token is
 * used to reach the ID and offset straight from the bytes.
 */
#include <gtest/gtest.h>

#include "retry/commitlog/decoder.h"
#include "retry/commitlog/encoder.h"
#include "retry/commitlog/testing/fixtures.h"

namespace quorv::retry::commitlog {
namespace {

using testing::ToHex;

// The result points into the given text without copying it. The callers here pass string literals,
// which last as long as the program.
Bytes Str(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Nearly all values differ, so two fields swapped on the way would show up.
schema::IndexInfo FullInfo() {
  return {.MajorVersion = 1,
          .BlockStart = 2,
          .BlockSize = 3,
          .Entries = 4,
          .Summaries = {5},
          .BloomFilter = {6, 7},
          .SnapshotTime = 8,
          .FileType = 1,
          .SnapshotID = Str("snap"),
          .VolumeIndex = 9,
          .MinorVersion = 10};
}

// The type of the object picks the encode call at compile time. The bytes are copied out because
// the encoder ends with this function.
std::vector<uint8_t> Encode(LegacyEncodingOptions legacy, const auto& object) {
  Encoder enc(legacy);
  Error err;
  if constexpr (std::is_same_v<std::decay_t<decltype(object)>, schema::IndexInfo>) err = enc.EncodeIndexInfo(object);
  if constexpr (std::is_same_v<std::decay_t<decltype(object)>, schema::IndexEntry>) err = enc.EncodeIndexEntry(object);
  EXPECT_FALSE(err) << err.Message();
  return {enc.Bytes().begin(), enc.Bytes().end()};
}

TEST(IndexCodecTest, IndexInfoLayoutsReadAcrossVersions) {
  struct Case {
    int write_version;
    int read_version;
    int fields;  // how many of the 11 fields come back
  };
  // The count that comes back is the smaller of the two layouts' counts: written with 11 fields
  // and read as layout 4 gives 10, written as layout 1 and read as the current one gives 6.
  const Case cases[] = {{5, 5, 11}, {1, 5, 6}, {2, 5, 8}, {3, 5, 9}, {4, 5, 10}, {5, 4, 10}, {5, 1, 6}, {2, 2, 8}};
  for (const auto& c : cases) {
    const auto bytes = Encode({.EncodeLegacyIndexInfoVersion = c.write_version}, FullInfo());
    std::vector<uint8_t> with_tail = bytes;
    // This extra byte belongs to no object. It must be the one thing left in the stream, which
    // shows that the decoder stopped exactly at the end.
    with_tail.push_back(0x2a);
    ByteDecoderStream stream;
    stream.Reset(with_tail);
    Decoder d({.DecodeLegacyIndexInfoVersion = c.read_version});
    d.Reset(&stream);
    auto info = d.DecodeIndexInfo();
    ASSERT_TRUE(info) << c.write_version << "->" << c.read_version << ": " << info.error().Message();
    EXPECT_EQ(info->BloomFilter.NumHashesK, 7);
    EXPECT_EQ(info->Summaries.Summaries, 5);
    // Fields that do not come back keep their defaults: zero for the numbers, no value for the ID.
    EXPECT_EQ(info->FileType, c.fields >= 8 ? 1 : 0);
    EXPECT_EQ(info->SnapshotID.has_value(), c.fields >= 9);
    EXPECT_EQ(info->VolumeIndex, c.fields >= 10 ? 9 : 0);
    EXPECT_EQ(info->MinorVersion, c.fields >= 11 ? 10 : 0);
    // Extra fields are skipped, so the stream stands after the object.
    EXPECT_EQ(ToHex(stream.Rest()), "2a") << c.write_version << "->" << c.read_version;
  }
}

TEST(IndexCodecTest, IndexEntryChecksumCoversItsOwnBytes) {
  const schema::IndexEntry e{
      .Index = 1, .ID = Str("series"), .Size = 2, .Offset = 3, .DataChecksum = 4, .EncodedTags = Str("tags")};
  auto bytes = Encode({}, e);
  {
    ByteDecoderStream stream;
    stream.Reset(bytes);
    Decoder d;
    d.Reset(&stream);
    auto back = d.DecodeIndexEntry();
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(ToHex(*back->ID), ToHex(Str("series")));
    EXPECT_NE(back->IndexChecksum, 0);
    EXPECT_EQ(stream.Remaining(), 0);
  }
  // One changed byte of the ID.
  bytes[7] ^= 1;
  ByteDecoderStream stream;
  stream.Reset(bytes);
  Decoder d;
  d.Reset(&stream);
  auto bad = d.DecodeIndexEntry();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "decode index entry encountered checksum mismatch");

  // Layout 1 read as layout 3: no tags and no checksum test.
  const auto v1 = Encode({.EncodeLegacyIndexEntryVersion = 1}, e);
  stream.Reset(v1);
  // The decoder has just failed on the damaged entry, so Reset must also clear its stored error.
  d.Reset(&stream);
  auto old = d.DecodeIndexEntry();
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_FALSE(old->EncodedTags);
  EXPECT_EQ(old->DataChecksum, 4);

  Decoder v4({.DecodeLegacyIndexEntryVersion = 4});
  // These bytes still hold the damaged ID, yet the error names the version: it is checked before
  // the entry is read.
  stream.Reset(bytes);
  v4.Reset(&stream);
  EXPECT_EQ(v4.DecodeIndexEntry().error().Message(), "invalid legacyEncodingIndexEntryVersion provided: 4");
  Encoder enc({.EncodeLegacyIndexEntryVersion = 4});
  EXPECT_EQ(enc.EncodeIndexEntry(e).Message(), "invalid legacyEncodingIndexEntryVersion provided: 4");
}

TEST(IndexCodecTest, SummaryTokenFindsTheIDAndTheOffset) {
  Encoder enc;
  // 70000 does not fit in 16 bits, so the offset needs one of the longer integer forms.
  ASSERT_FALSE(enc.EncodeIndexSummary({.Index = 3, .ID = Str("abc"), .IndexEntryOffset = 70000}));
  const std::vector<uint8_t> bytes(enc.Bytes().begin(), enc.Bytes().end());
  ByteDecoderStream stream;
  stream.Reset(bytes);
  Decoder d;
  d.Reset(&stream);
  auto s = d.DecodeIndexSummary();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->first.IndexEntryOffset, 70000);
  EXPECT_EQ(ToHex(s->second.ID(bytes)), ToHex(Str("abc")));
  // A fresh stream is enough, because IndexOffset points it at the right place itself.
  ByteDecoderStream again;
  auto offset = s->second.IndexOffset(bytes, again);
  ASSERT_TRUE(offset) << offset.error().Message();
  EXPECT_EQ(*offset, 70000);
}

}  // namespace
}  // namespace quorv::retry::commitlog

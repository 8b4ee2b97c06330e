/*
 * Pins down the byte format of commit-log objects from both ends. The encoder's output is compared
 * with literal hex, the fast functions are compared with the general Encoder and Decoder, and
 * hand-made records then show which damaged or extended frames each decoder accepts. Decoded byte
 * strings are slices of their input, so a test that reads them back keeps the input in a named
 * variable. Several records end in a spare 2a byte that must still be in the stream afterwards,
 * which proves that decoding stopped at the right place.
 */
#include <gtest/gtest.h>

#include "retry/commitlog/decoder.h"
#include "retry/commitlog/encoder.h"
#include "retry/commitlog/testing/fixtures.h"

namespace quorv::retry::commitlog {
namespace {

using testing::Hex;
using testing::ToHex;

// Kept at namespace scope because the entry below holds only a slice of it, which must stay valid
// after SampleEntry returns.
const std::vector<uint8_t> kAnnotation = {0xde, 0xad};

// The values cover different integer widths: Index is 2^32 and takes the 8-byte form (cf), Create
// is -1 and fits in the single byte ff, and Timestamp needs the signed 8-byte form (d3). Value is
// 0 yet still takes nine bytes, cb and eight zeros.
schema::LogEntry SampleEntry(OptBytes metadata) {
  return {.Index = 4294967296ULL,
          .Create = -1,
          .Metadata = metadata,
          .Timestamp = -86400000000000LL,
          .Value = 0,
          .Unit = 1,
          .Annotation = Bytes(kAnnotation)};
}

// Pass a stream to inspect what is left after decoding. The local one may die on return because a
// LogInfo holds only integers, no slices.
Result<schema::LogInfo> DecodeInfo(const std::vector<uint8_t>& b, ByteDecoderStream* stream = nullptr) {
  ByteDecoderStream local;
  if (stream == nullptr) stream = &local;
  stream->Reset(b);
  Decoder d;
  d.Reset(stream);
  return d.DecodeLogInfo();
}

// In the first record 01 is the version, 92 the root array of two, 07 the object type and 93 the
// array of three fields, followed by three zeros. The metadata record also says 93 but carries
// four values, the last being c0 for the absent tags.
TEST(CodecTest, ObjectsHaveTheirExactBytes) {
  Encoder enc;
  ASSERT_FALSE(enc.EncodeLogInfo({.Index = 0}));
  EXPECT_EQ(ToHex(enc.Bytes()), "01 92 07 93 00 00 00");

  // The encoder appends to its buffer, so without this the next comparison would also see the
  // previous object.
  enc.Reset();
  const auto id = Hex("61 62");
  const auto ns = Hex("6e");
  ASSERT_FALSE(enc.EncodeLogMetadata({.ID = Bytes(id), .Namespace = Bytes(ns), .Shard = 1}));
  EXPECT_EQ(ToHex(enc.Bytes()), "01 92 09 93 c4 02 61 62 c4 01 6e 01 c0");

  enc.Reset();
  ASSERT_FALSE(enc.EncodeLogEntry(SampleEntry(std::nullopt)));
  EXPECT_EQ(ToHex(enc.Bytes()),
            "01 92 08 97 cf 00 00 00 01 00 00 00 00 ff c0 d3 ff ff b1 6b 6e b1 00 00 "
            "cb 00 00 00 00 00 00 00 00 01 c4 02 de ad");
}

TEST(CodecTest, FastPathWritesTheGeneralPathsBytesAndReadsThemBack) {
  const auto md = Hex("01 92 09 93 c0 c0 00 c0");
  // Absent, present but empty, and filled metadata are three different cases: an absent string
  // must come back absent and an empty one present.
  for (const OptBytes& metadata : {OptBytes{}, OptBytes{Bytes{}}, OptBytes{Bytes(md)}}) {
    const schema::LogEntry e = SampleEntry(metadata);
    Encoder enc;
    ASSERT_FALSE(enc.EncodeLogEntry(e));
    std::vector<uint8_t> fast;  // capacity 0: the appender must grow it
    ASSERT_FALSE(EncodeLogEntryFast(fast, e));
    EXPECT_EQ(ToHex(fast), ToHex(enc.Bytes()));

    auto back = DecodeLogEntryFast(fast);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->Index, e.Index);
    EXPECT_EQ(back->Create, e.Create);
    EXPECT_EQ(back->Timestamp, e.Timestamp);
    EXPECT_EQ(back->Value, e.Value);
    EXPECT_EQ(back->Unit, e.Unit);
    ASSERT_EQ(back->Metadata.has_value(), metadata.has_value());
    if (metadata) {
      EXPECT_EQ(ToHex(*back->Metadata), ToHex(*metadata));
    }
    EXPECT_EQ(ToHex(*back->Annotation), "de ad");

    ByteDecoderStream stream;
    stream.Reset(fast);
    Decoder d;
    d.Reset(&stream);
    auto general = d.DecodeLogEntry();
    ASSERT_TRUE(general) << general.error().Message();
    EXPECT_EQ(general->Metadata.has_value(), metadata.has_value());
    // The general decoder consumed exactly what the fast encoder wrote, with no surplus fields to
    // skip.
    EXPECT_EQ(stream.Remaining(), 0);
  }

  const auto id = Hex("61");
  const schema::LogMetadata m{.ID = Bytes(id), .Namespace = Bytes{}, .Shard = 300, .EncodedTags = std::nullopt};
  std::vector<uint8_t> buf = {0xaa};  // appended after what the buffer holds
  ASSERT_FALSE(EncodeLogMetadataFast(buf, m));
  Encoder enc;
  ASSERT_FALSE(enc.EncodeLogMetadata(m));
  EXPECT_EQ(ToHex(Bytes(buf).subspan(1)), ToHex(enc.Bytes()));
  auto back = DecodeLogMetadataFast(Bytes(buf).subspan(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(ToHex(*back->ID), "61");
  EXPECT_TRUE(back->Namespace && back->Namespace->empty());
  EXPECT_EQ(back->Shard, 300U);
  EXPECT_FALSE(back->EncodedTags);
}

// The length check covers only the frame, so three bytes fail there, while a longer record that
// breaks off later fails in the read of the value concerned.
TEST(CodecTest, FastDecodersIgnoreTheFrameButNeedItsLength) {
  auto r = DecodeLogEntryFast(Hex("01 92 08"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "not enough bytes for msgpack decode in decodeLogEntry, expected 4 but had 3");
  auto m = DecodeLogMetadataFast(Hex("01"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "not enough bytes for msgpack decode in decodeLogMetadata, expected 4 but had 1");
  // Whatever the four frame bytes hold, the values after them are read.
  auto any = DecodeLogEntryFast(Hex("ff ff ff ff 05 00 c0 00 cb 00 00 00 00 00 00 00 00 01 c0"));
  ASSERT_TRUE(any) << any.error().Message();
  EXPECT_EQ(any->Index, 5U);
  // Cut inside the values.
  auto cut = DecodeLogEntryFast(Hex("01 92 08 97 05 00 c0 00 cb 00"));
  ASSERT_FALSE(cut);
  // Index 5, Create 0, nil Metadata and Timestamp 0 are read first; the float then finds only cb
  // 00, hence "had 2". The reads of Unit and Annotation that follow do not replace this first
  // error.
  EXPECT_EQ(cut.error().Message(), "not enough bytes for msgpack decode in decodeFloat64, expected 5 but had 2");
}

// Checks run in the order version, root array length, type, field count, so each bad record is
// intact up to the check it is meant to fail. With five fields announced and three known, two
// whole values are skipped: the string a1 61 and the array 92 01 02, which counts as one value
// despite its two elements.
TEST(CodecTest, GeneralDecoderChecksTheFrame) {
  struct Case {
    const char* name;
    const char* hex;
    const char* message;  // nullptr: decodes, with the stream left at "2a"
    int64_t index = 0;
  };
  const Case cases[] = {
      {"version 0 passes", "00 92 07 93 00 00 05 2a", nullptr, 5},
      {"version 2", "02 92 07 93 00 00 00", "version mismatch: expected 1 actual 2"},
      {"a log entry", "01 92 08 97 00", "object type mismatch: expected 7 actual 8"},
      {"two fields", "01 92 07 92 00 00", "number of fields mismatch: expected minimum of 3 actual 2"},
      {"root array of one", "01 91 07", "number of fields mismatch: expected minimum of 2 actual 1"},
      {"five fields, two skipped", "01 92 07 95 00 00 07 a1 61 92 01 02 2a", nullptr, 7},
      {"root array of three", "01 93 07 93 00 00 08 c3 2a", nullptr, 8},
      {"cut short", "01 92 07 93 00", "not enough bytes for msgpack decode in decodeInt, expected 1 but had 0"},
      {"extra field missing", "01 92 07 94 00 00 00",
       "not enough bytes for msgpack decode in skip, expected 1 but had 0"},
  };
  for (const auto& c : cases) {
    ByteDecoderStream stream;
    const auto bytes = Hex(c.hex);
    auto r = DecodeInfo(bytes, &stream);
    if (c.message == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->Index, c.index) << c.name;
      EXPECT_EQ(ToHex(stream.Rest()), "2a") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.message) << c.name;
    }
  }
}

TEST(CodecTest, DecoderErrorIsStickyUntilReset) {
  const auto bad = Hex("02 92 07 93 00 00 00");
  const auto good = Hex("01 92 07 93 00 00 03");
  ByteDecoderStream stream;
  stream.Reset(bad);
  Decoder d;
  d.Reset(&stream);
  auto first = d.DecodeLogInfo();
  ASSERT_FALSE(first);
  // New bytes in the stream do not clear the decoder's stored error; the second call fails without
  // reading any of them.
  stream.Reset(good);
  auto second = d.DecodeLogInfo();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), first.error().Message());
  // The stream still stands at its start because the refused call read nothing, so only the
  // decoder needs a reset.
  d.Reset(&stream);
  auto third = d.DecodeLogInfo();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Index, 3);
}

// Guards the pairing of a count of 3 with four stored values: a minimum of 4 in the table would
// make the decoder reject such records.
TEST(CodecTest, LogMetadataAnnouncesThreeFieldsAndCarriesFour) {
  // 93 with four values: all read, nothing left.
  const auto three = Hex("01 92 09 93 c4 01 61 c0 01 c0");
  ByteDecoderStream stream;
  stream.Reset(three);
  Decoder d;
  d.Reset(&stream);
  auto m = d.DecodeLogMetadata();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Shard, 1U);
  EXPECT_EQ(stream.Remaining(), 0);
  // 94 makes the general path skip one value past the end; the fast path ignores the count.
  const auto four = Hex("01 92 09 94 c4 01 61 c0 01 c0");
  stream.Reset(four);
  d.Reset(&stream);
  EXPECT_FALSE(d.DecodeLogMetadata());
  EXPECT_TRUE(DecodeLogMetadataFast(four));
}

TEST(CodecTest, UniqueIndexThenTheRest) {
  const auto md = Hex("01 92 09 93 c0 c0 00 c0");
  Encoder enc;
  ASSERT_FALSE(enc.EncodeLogEntry(SampleEntry(Bytes(md))));
  // A copy that can be patched. It gets its final size before the stream takes a slice of it,
  // since push_back may move the bytes.
  std::vector<uint8_t> b(enc.Bytes().begin(), enc.Bytes().end());
  b[1] = 0x93;  // a root array of three: one more element after the entry
  b.push_back(0x07);
  b.push_back(0x2a);
  ByteDecoderStream stream;
  stream.Reset(b);
  Decoder d;
  d.Reset(&stream);
  auto head = d.DecodeLogEntryUniqueIndex();
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->second, 4294967296ULL);
  // Three root elements announced less the two known ones leaves one to skip, the 07 appended
  // above.
  EXPECT_EQ(head->first.numFieldsToSkip1, 1);
  // The index is handed back in because the stream has already moved past it.
  auto rest = d.DecodeLogEntryRemaining(head->first, head->second);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(rest->Index, 4294967296ULL);
  EXPECT_EQ(rest->Timestamp, -86400000000000LL);
  EXPECT_EQ(ToHex(stream.Rest()), "2a");

  const auto info = Hex("01 92 07 93 00 00 00");
  stream.Reset(info);
  d.Reset(&stream);
  auto wrong = d.DecodeLogEntryUniqueIndex();
  ASSERT_FALSE(wrong);
  // The type mismatch itself is not reported here: this call replaces any frame error with one
  // general message.
  EXPECT_EQ(wrong.error().Message(), "unable to determine num fields to skip");
}

TEST(CodecTest, ByteStreamUnreadsOneByte) {
  const auto b = Hex("01 02 03");
  ByteDecoderStream s;
  s.Reset(b);
  EXPECT_EQ(s.UnreadByte().Message(), "no previous read byte or already unread byte");
  EXPECT_EQ(*s.ReadByte(), 1);
  ASSERT_FALSE(s.UnreadByte());
  EXPECT_EQ(s.UnreadByte().Message(), "no previous read byte or already unread byte");
  // Two bytes lie beyond the position and the pending unread byte counts as the third, which also
  // puts the offset back at 0.
  EXPECT_EQ(s.Remaining(), 3);
  EXPECT_EQ(s.Offset(), 0);
  uint8_t out[2];
  // Takes the unread 01 first and then 02 from the slice, leaving the position at 2.
  EXPECT_EQ(*s.Read(out), 2U);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  // 2 - 5 is negative, so the call fails and the position stays at 2; the skip of 1 below then
  // lands exactly on the end.
  EXPECT_EQ(s.Skip(-5).Message(), "bytes.Reader.Seek: negative position");
  ASSERT_FALSE(s.Skip(1));
  EXPECT_EQ(s.Remaining(), 0);
  EXPECT_TRUE(errors::Is(s.ReadByte().error(), ErrEOF()));
  EXPECT_TRUE(errors::Is(s.Read(out).error(), ErrEOF()));
}

}  // namespace
}  // namespace quorv::retry::commitlog

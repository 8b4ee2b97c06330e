/*
 * Tests the wire-format buffer from both sides. Writers are compared with exact expected bytes,
 * readers are run over tables of well-formed, truncated and overflowing input, and round trips
 * join the two. Most readers are made with NewBuffer, which borrows, so each input is a named
 * value that outlives its reader. Besides values and messages, many cases check the index after a
 * read, because callers continue from it. The last test covers repositioning, copying and moving.
 */
#include "base/proto/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quorv::proto {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies a view into a vector, which has the equality that the expectations need.
Bytes Of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// ---- writing: golden bytes ----

TEST(BufferEncode, GoldenBytes) {
  // One encoding and its bytes. The writer is a plain function pointer, so the lambdas below
  // cannot capture anything.
  struct Case {
    const char* name;
    void (*write)(Buffer&);
    Bytes want;
  };
  const Case cases[] = {
      {"varint 0", [](Buffer& b) { b.EncodeVarint(0); }, {0x00}},
      {"varint 127", [](Buffer& b) { b.EncodeVarint(127); }, {0x7f}},
      {"varint 128", [](Buffer& b) { b.EncodeVarint(128); }, {0x80, 0x01}},
      {"varint 300", [](Buffer& b) { b.EncodeVarint(300); }, {0xac, 0x02}},
      {"varint max",
       [](Buffer& b) { b.EncodeVarint(std::numeric_limits<uint64_t>::max()); },
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"key 1/2", [](Buffer& b) { b.EncodeTagAndWireType(1, kWireBytes); }, {0x0a}},
      {"key 16/0", [](Buffer& b) { b.EncodeTagAndWireType(16, kWireVarint); }, {0x80, 0x01}},
      {"zigzag64 0", [](Buffer& b) { b.EncodeZigzag64(0); }, {0x00}},
      {"zigzag64 -1", [](Buffer& b) { b.EncodeZigzag64(static_cast<uint64_t>(-1)); }, {0x01}},
      {"zigzag64 1", [](Buffer& b) { b.EncodeZigzag64(1); }, {0x02}},
      {"zigzag64 -2", [](Buffer& b) { b.EncodeZigzag64(static_cast<uint64_t>(-2)); }, {0x03}},
      {"zigzag32 -1", [](Buffer& b) { b.EncodeZigzag32(static_cast<uint64_t>(-1)); }, {0x01}},
      // 2,147,483,647 -> 4,294,967,294 in five bytes.
      {"zigzag32 max", [](Buffer& b) { b.EncodeZigzag32(2147483647); }, {0xfe, 0xff, 0xff, 0xff, 0x0f}},
      // Only the low 32 bits count.
      {"zigzag32 high bits", [](Buffer& b) { b.EncodeZigzag32(0x1'0000'0001); }, {0x02}},
      {"fixed64",
       [](Buffer& b) { b.EncodeFixed64(0x0102030405060708); },
       {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"fixed32", [](Buffer& b) { b.EncodeFixed32(0x01020304); }, {0x04, 0x03, 0x02, 0x01}},
      {"raw bytes", [](Buffer& b) { b.EncodeRawBytes(std::string_view("abc")); }, {0x03, 'a', 'b', 'c'}},
      {"raw bytes empty", [](Buffer& b) { b.EncodeRawBytes(std::string_view()); }, {0x00}},
      {"packed varint",
       [](Buffer& b) {
         // 300 is written as 0xac 0x02: its low seven bits 0x2c with the continuation bit, then
         // 300 >> 7 = 2. With one byte each for 1 and 0 the run is 4 bytes long.
         b.EncodePackedVarint(std::vector<uint64_t>{1, 0, 300});
       },
       {0x04, 0x01, 0x00, 0xac, 0x02}},
      {"packed zigzag",
       [](Buffer& b) {
         // Zigzag maps 1 to 2 and -1 to 1, one byte each, after the length 2.
         b.EncodePackedZigzag64(std::vector<int64_t>{1, -1});
       },
       {0x02, 0x02, 0x01}},
      {"packed double",
       [](Buffer& b) { b.EncodePackedDouble(std::vector<double>{1.0}); },
       {0x08, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      {"packed fixed64 empty", [](Buffer& b) { b.EncodePackedFixed64({}); }, {0x00}},
  };
  for (const Case& c : cases) {
    // A new buffer per case, so each also exercises the first allocation.
    Buffer b;
    c.write(b);
    EXPECT_EQ(Of(b.Bytes()), c.want) << c.name;
  }
}

// Puts valid data in first, to show that a refused string leaves earlier output as it was.
TEST(BufferEncode, InvalidUTF8AppendsNothing) {
  Buffer b;
  b.EncodeVarint(1);
  ASSERT_TRUE(b.EncodeStringUTF8Bytes(std::string_view("héllo")));
  // 0xff and 0xfe occur nowhere in valid UTF-8.
  auto r = b.EncodeStringUTF8Bytes(std::string_view("\xff\xfe"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid string not utf8 encoded");
  EXPECT_TRUE(errors::Is(r.error(), ErrInvalidStringUTF8Bytes()));
  // One byte for the varint, one for the length prefix, six for the word, whose accented letter
  // takes two bytes.
  EXPECT_EQ(b.Len(), 1u + 1u + 6u);
}

TEST(BufferEncode, ResetEncodeKeepsCapacityAndAppendBufferCopies) {
  Buffer b = NewBufferWithCapacity(256);
  EXPECT_GE(b.Cap(), 256u);
  // 8000 bytes force growth: the capacity doubles from 256 up to 8192.
  for (int i = 0; i < 1000; ++i) b.EncodeFixed64(i);
  size_t cap = b.Cap();
  b.ResetEncode();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.Cap(), cap);

  Buffer other;
  // The 0x02 prefix expected below comes from this call; AppendBuffer adds none of its own.
  other.EncodeRawBytes(std::string_view("xy"));
  b.EncodeVarint(5);
  b.AppendBuffer(other);
  EXPECT_EQ(Of(b.Bytes()), (Bytes{0x05, 0x02, 'x', 'y'}));
}

TEST(BufferEncode, WritingAfterBorrowingNeverTouchesTheBorrowedBytes) {
  const std::string input("\x01\x02", 2);
  Buffer b;
  // Gives the buffer storage of its own first, so that the write after Reset takes the branch of
  // Grow that reuses it: 2 borrowed bytes plus 10 requested fit in 64.
  b.EncodeVarint(9);
  b.Reset(input);
  b.EncodeVarint(3);
  EXPECT_EQ(input, std::string("\x01\x02", 2));
  // The borrowed bytes come first in the copy; the earlier 9 has been overwritten.
  EXPECT_EQ(Of(b.Bytes()), (Bytes{0x01, 0x02, 0x03}));
  // ResetEncode goes back to the buffer's own storage.
  b.ResetEncode();
  b.EncodeVarint(4);
  EXPECT_EQ(Of(b.Bytes()), (Bytes{0x04}));
}

// ---- reading ----

struct VarintCase {
  const char* name;
  Bytes in;
  uint64_t want;
  // Also the expected index after a successful read.
  size_t consumed;  // 0 means the read fails
  std::string error;
};

// Every case is read twice: alone (the loop form, fewer than ten bytes left) and followed by padding, so that the
// unchecked fast form runs too; both forms must agree.
// Appends of every short length, at every alignment of the source and the end, copy exactly their bytes.
TEST(BufferEncode, AppendCopiesEveryLengthExactly) {
  std::string source(200, '\0');
  // The pattern runs from 'A' to 'u', so the separator '|' never occurs in the source and a byte
  // too many or too few shows up.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('A' + i % 53);
  Buffer b;
  std::string want;
  for (size_t offset = 0; offset < 17; ++offset) {
    // Lengths 0 to 70 pass through each size class of CopyBytes, including the borders at 4, 8, 16
    // and 32. Offset plus length is at most 86, so substr never shortens a piece of the 200-byte
    // source.
    for (size_t n = 0; n <= 70; ++n) {
      const std::string_view piece = std::string_view(source).substr(offset, n);
      b.Append(piece);
      want.append(piece);
      b.AppendByte('|');
      want.push_back('|');
    }
  }
  // One comparison at the end also catches a copy that damaged bytes written before it.
  EXPECT_EQ(b.View(), want);
}

TEST(BufferDecode, VarintTable) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const VarintCase cases[] = {
      {"empty", {}, 0, 0, "unexpected EOF"},
      {"one byte", {0x05}, 5, 1, ""},
      {"128", {0x80, 0x01}, 128, 2, ""},
      {"cut short", {0x80}, 0, 0, "unexpected EOF"},
      {"max", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, max, 10, ""},
      {"tenth byte high bits dropped", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, max, 10, ""},
      {"overflow", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80}, 0, 0, "integer overflow"},
      {"nine continuation bytes", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0, 0, "unexpected EOF"},
  };
  for (const VarintCase& c : cases) {
    // Twelve zero bytes leave at least ten to read, which selects the unchecked form. The ten-byte
    // cases take it without padding too.
    for (bool padded : {false, true}) {
      Bytes in = c.in;
      if (padded) in.insert(in.end(), 12, 0x00);
      // For example, 0x80 followed by a zero is a complete two-byte encoding of 0.
      if (padded && c.error == "unexpected EOF") continue;  // padding completes the number
      for (bool slow : {false, true}) {
        Buffer b = NewBuffer(in);
        // The one-byte case returns from the inline part of DecodeVarint; longer ones go on to
        // DecodeVarintMultiByte.
        auto r = slow ? b.DecodeVarintSlow() : b.DecodeVarint();
        std::string label = std::string(c.name) + (padded ? " padded" : "") + (slow ? " slow" : "");
        if (c.error.empty()) {
          ASSERT_TRUE(r) << label << ": " << r.error().Message();
          EXPECT_EQ(*r, c.want) << label;
          // The padding must stay unread.
          EXPECT_EQ(b.Index(), static_cast<int64_t>(c.consumed)) << label;
        } else {
          ASSERT_FALSE(r) << label;
          EXPECT_EQ(r.error().Message(), c.error) << label;
          // A failed varint read consumes nothing.
          EXPECT_EQ(b.Index(), 0) << label;
        }
      }
    }
  }
}

// Guards the border between the two forms: neither may read past the last byte or stop before it.
TEST(BufferDecode, VarintEndingExactlyAtTheEnd) {
  // Fast form: exactly ten bytes left at its start.
  Bytes ten = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  Buffer b = NewBuffer(ten);
  ASSERT_TRUE(b.DecodeVarint());
  EXPECT_TRUE(b.Eof());
  // Loop form.
  Bytes three = {0x00, 0x80, 0x01};
  Buffer c = NewBuffer(three);
  // Consumes the leading zero, leaving two bytes, so the next read cannot use the fast form.
  ASSERT_TRUE(c.DecodeVarint());
  auto r = c.DecodeVarint();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 128u);
  EXPECT_TRUE(c.Eof());
}

TEST(BufferDecode, RoundTripOfEveryEncoding) {
  Buffer w;
  // Chosen at the borders: 127 and 128 for one and two bytes, 16383 and 16384 for two and three,
  // one value above 32 bits, and two that need all ten bytes.
  const uint64_t values[] = {0, 1, 127, 128, 16383, 16384, 1ull << 35, 1ull << 63, ~0ull};
  for (uint64_t v : values) {
    w.EncodeVarint(v);
    w.EncodeZigzag64(v);
    w.EncodeFixed64(v);
    w.EncodeFixed32(static_cast<uint32_t>(v));
    // Like EncodeFixed32, keeps just the low 32 bits, so 1 << 35 is written as 0 and the checks
    // below compare truncated values.
    w.EncodeZigzag32(v);
  }
  // Borrows the writer's bytes; w must not be written to while r is in use.
  Buffer r = NewBuffer(w.Bytes());
  for (uint64_t v : values) {
    EXPECT_EQ(*r.DecodeVarint(), v);
    EXPECT_EQ(*r.DecodeZigzag64(), v);
    EXPECT_EQ(*r.DecodeFixed64(), v);
    EXPECT_EQ(*r.DecodeFixed32(), static_cast<uint32_t>(v));
    EXPECT_EQ(*r.DecodeZigzag32(), static_cast<uint32_t>(v));
  }
  // Shows that each reader consumed exactly what its writer produced.
  EXPECT_TRUE(r.Eof());
}

// The same byte read both ways: the 32-bit form fills only the low half, so casting its result
// straight to int64_t gives 4294967295 rather than -1.
TEST(BufferDecode, Zigzag32WidensWithoutSign) {
  Bytes in = {0x01};
  Buffer b = NewBuffer(in);
  EXPECT_EQ(*b.DecodeZigzag32(), 4294967295u);
  Buffer c = NewBuffer(in);
  EXPECT_EQ(static_cast<int64_t>(*c.DecodeZigzag64()), -1);
}

// 0x0a is 10: 10 >> 3 = 1 is the field and 10 & 7 = 2 the wire type.
TEST(BufferDecode, TagAndWireType) {
  Bytes key = {0x0a};
  Buffer b = NewBuffer(key);
  auto t = b.DecodeTagAndWireType();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->field_number, 1);
  EXPECT_EQ(t->wire_type, 2);

  // Field number 0 is accepted at this level; rejecting it is left to the caller.
  Bytes zero = {0x00};
  Buffer z = NewBuffer(zero);
  t = z.DecodeTagAndWireType();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->field_number, 0);
  EXPECT_EQ(t->wire_type, 0);

  Buffer big;
  // One above the largest int32_t, the first field number refused.
  big.EncodeVarint(uint64_t{1} << 34);  // field number 2^31
  Buffer rb = NewBuffer(big.Bytes());
  t = rb.DecodeTagAndWireType();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "tag number out of range: 2147483648");
}

// Three bytes are too few for either width. The second read starts from the same place because the
// first left the index alone.
TEST(BufferDecode, FixedWidthTruncatedLeavesIndex) {
  Bytes in = {0x01, 0x02, 0x03};
  Buffer b = NewBuffer(in);
  auto r64 = b.DecodeFixed64();
  ASSERT_FALSE(r64);
  EXPECT_EQ(r64.error().Message(), "unexpected EOF");
  auto r32 = b.DecodeFixed32();
  ASSERT_FALSE(r32);
  EXPECT_TRUE(errors::Is(r32.error(), ErrUnexpectedEOF()));
  EXPECT_EQ(b.Index(), 0);
}

TEST(BufferDecode, RawBytes) {
  // A view shares the input; a copy outlives it.
  Bytes in = {0x03, 'a', 'b', 'c', 0x00};
  Buffer b = NewBuffer(in);
  auto view = b.DecodeRawBytes();
  ASSERT_TRUE(view);
  // Equal addresses prove that nothing was copied; the view begins right after the length byte.
  EXPECT_EQ(view->data(), in.data() + 1);
  // A length of 0 is a success with an empty view, not an EOF.
  auto empty = b.DecodeRawBytes();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(b.Eof());

  Buffer c = NewBuffer(in);
  auto copy = c.DecodeRawBytesAlloc();
  ASSERT_TRUE(copy);
  // Overwrites the input after the copy was taken, so a result that still pointed at it would read
  // as 'z'.
  std::memset(in.data(), 'z', in.size());
  EXPECT_EQ(*copy, (Bytes{'a', 'b', 'c'}));
}

TEST(BufferDecode, RawBytesErrors) {
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
    // The length prefix stays consumed when the length itself is refused; only a truncated prefix
    // leaves the index at 0. The huge length decodes to 4294967295 from five bytes, hence 5.
    int64_t index_after;
  };
  const Case cases[] = {
      {"length past the end", {0x05, 'a', 'b'}, "unexpected EOF", 1},
      {"huge length", {0xff, 0xff, 0xff, 0xff, 0x0f, 'a'}, "unexpected EOF", 5},
      {"negative length",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       "proto: bad byte length -1",
       10},
      {"truncated prefix", {0x80}, "unexpected EOF", 0},
  };
  for (const Case& c : cases) {
    Buffer b = NewBuffer(c.in);
    auto r = b.DecodeRawBytes();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    EXPECT_EQ(b.Index(), c.index_after) << c.name;
    // The allocating form must fail the same way, with the same message.
    Buffer a = NewBuffer(c.in);
    auto ra = a.DecodeRawBytesAlloc();
    ASSERT_FALSE(ra) << c.name;
    EXPECT_EQ(ra.error().Message(), c.error) << c.name;
  }
}

// The measured length includes the key and stops at the field's end: in the nested-group case the
// depth goes 1, 2, 2, 1, 0 and the trailing 0x08 is not counted.
TEST(BufferDecode, UnknownFieldLengths) {
  struct Case {
    const char* name;
    Bytes in;
    // Where the field's key begins; a start beyond the bytes is refused.
    int64_t start;
    int64_t want;  // -1: fails
    std::string error;
  };
  const Case cases[] = {
      {"varint", {0x08, 0x96, 0x01, 0xff}, 0, 3, ""},
      {"fixed64", {0x09, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 9, ""},
      {"fixed32 at offset", {0x00, 0x0d, 1, 2, 3, 4}, 1, 5, ""},
      {"bytes", {0x12, 0x02, 'a', 'b', 0x08}, 0, 4, ""},
      // start group, nested start, varint field, end, end
      {"nested groups", {0x0b, 0x13, 0x08, 0x01, 0x14, 0x0c, 0x08}, 0, 6, ""},
      {"truncated fixed64 runs past the end", {0x09, 1, 2}, 0, 9, ""},
      {"end group alone", {0x0c}, 0, -1, "unexpected end of group"},
      {"wire type 7", {0x0f}, 0, -1, "illegal wire type 7"},
      {"wire type 6", {0x0e}, 0, -1, "illegal wire type 6"},
      {"open group at the end", {0x0b, 0x08, 0x01}, 0, -1, "unexpected EOF"},
      {"truncated key", {0x80}, 0, -1, "unexpected EOF"},
      {"overlong key", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 0, -1, "integer overflow"},
      {"negative length",
       {0x12, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       0,
       -1,
       "negative length found during unmarshaling"},
      {"start outside", {0x08, 0x01}, 5, -1, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Buffer b = NewBuffer(c.in);
    auto r = b.DecodeUnknown(c.start);
    if (c.want >= 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
      // Measuring does not consume the field; the caller moves on with Skip.
      EXPECT_EQ(b.Index(), c.start) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
}

// Follows the sequence a parser uses for a field it does not know: read the key, measure from the
// key's start, then skip.
TEST(BufferDecode, SkippingAnUnknownFieldThatRunsPastTheEndIsRefused) {
  Bytes in = {0x12, 0x05, 'a'};
  Buffer b = NewBuffer(in);
  ASSERT_TRUE(b.DecodeTagAndWireType());
  auto n = b.DecodeUnknown(0);
  ASSERT_TRUE(n);
  // One byte of key, one of length and the five claimed, though only three bytes exist.
  EXPECT_EQ(*n, 7);
  EXPECT_FALSE(b.Skip(*n));
  // The index is back at the key: DecodeUnknown set it to 0 and the refused Skip left it there.
  EXPECT_EQ(b.Index(), 0);
  EXPECT_FALSE(b.Skip(-1));
  // Skipping exactly to the end is allowed.
  EXPECT_TRUE(b.Skip(3));
  EXPECT_TRUE(b.Eof());
}

// The runs carry no keys, so they must be read in the order they were written. The values include
// the extremes: ~0 takes ten bytes, and the smallest int64_t becomes all ones in zigzag form.
TEST(BufferDecode, PackedRunsRoundTrip) {
  Buffer w;
  w.EncodePackedVarint(std::vector<uint64_t>{0, 1, 300, ~0ull});
  w.EncodePackedZigzag64(std::vector<int64_t>{0, -1, 1, std::numeric_limits<int64_t>::min()});
  w.EncodePackedFixed64(std::vector<uint64_t>{7, 8});
  w.EncodePackedDouble(std::vector<double>{1.5, -0.0});
  Buffer r = NewBuffer(w.Bytes());
  std::vector<uint64_t> u;
  ASSERT_TRUE(r.DecodePackedVarint(u));
  EXPECT_EQ(u, (std::vector<uint64_t>{0, 1, 300, ~0ull}));
  std::vector<int64_t> z;
  ASSERT_TRUE(r.DecodePackedZigzag64(z));
  EXPECT_EQ(z, (std::vector<int64_t>{0, -1, 1, std::numeric_limits<int64_t>::min()}));
  std::vector<uint64_t> f;
  ASSERT_TRUE(r.DecodePackedFixed64(f));
  EXPECT_EQ(f, (std::vector<uint64_t>{7, 8}));
  std::vector<double> d;
  ASSERT_TRUE(r.DecodePackedDouble(d));
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], 1.5);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the exact bits survived.
  EXPECT_TRUE(std::signbit(d[1]));
  EXPECT_TRUE(r.Eof());
}

// A packed run is read strictly within its stated length: a run that claims more than the message holds is refused
// before anything is reserved, and a value that crosses the run's end is refused rather than read from what follows.
TEST(BufferDecode, PackedRunsStayInsideTheirLength) {
  struct Case {
    const char* name;
    Bytes in;
    // Selects the reader; the vectors for the other kinds stay empty.
    int kind;  // 0 varint, 1 zigzag, 2 double
  };
  const Case cases[] = {
      {"varint run past the end", {0x05, 0x01, 0x02}, 0},
      {"double run past the end", {0x10, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}, 2},
      {"huge double run", {0xff, 0xff, 0xff, 0xff, 0x0f, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}, 2},
      {"varint crosses the run's end", {0x01, 0x80, 0x01}, 0},
      {"zigzag crosses the run's end", {0x02, 0x02, 0x80, 0x01}, 1},
      {"double run not a multiple of 8", {0x04, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
  };
  for (const Case& c : cases) {
    // In the case where a varint crosses the end, the run holds just 0x80. The 0x01 after it would
    // complete 128 but belongs to whatever follows.
    Buffer b = NewBuffer(c.in);
    std::vector<uint64_t> u;
    std::vector<int64_t> z;
    std::vector<double> d;
    Result<void> r = c.kind == 0   ? b.DecodePackedVarint(u)
                     : c.kind == 1 ? b.DecodePackedZigzag64(z)
                                   : b.DecodePackedDouble(d);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "unexpected EOF") << c.name;
    // Reserving by the claimed length would show here: the huge run claims 4294967295 bytes while
    // 8 remain.
    EXPECT_LE(d.capacity(), 1u) << c.name;
  }
}

// Copies of readers share the input, copies of writers do not; both are checked by changing the
// original afterwards.
TEST(BufferPosition, ResetAndCopies) {
  Bytes first = {0x01, 0x02};
  Bytes second = {0x07};
  Buffer b = NewBuffer(first);
  // Moves the index to 1 before the copy, so that reading 2 from the copy proves the position was
  // carried over.
  ASSERT_TRUE(b.DecodeVarint());
  Buffer copy = b;  // a reader's copy reads the same bytes from the same place
  EXPECT_EQ(*copy.DecodeVarint(), 2u);
  // Points b at other bytes and starts again at index 0, whatever was read before.
  b.Reset(second);
  EXPECT_EQ(b.Index(), 0);
  EXPECT_EQ(b.DecodeOffset(), 0);
  EXPECT_EQ(*b.DecodeVarint(), 7u);
  EXPECT_TRUE(b.Eof());

  Buffer w;
  w.EncodeVarint(1);
  Buffer wcopy = w;  // a writer's copy owns its bytes
  // Empties and refills the original in place; a copy that shared its storage would now read 2.
  w.ResetEncode();
  w.EncodeVarint(2);
  EXPECT_EQ(Of(wcopy.Bytes()), (Bytes{0x01}));
  // The move hands over the storage, and the view must still show the same byte.
  Buffer moved = std::move(wcopy);
  EXPECT_EQ(Of(moved.Bytes()), (Bytes{0x01}));
}

}  // namespace
}  // namespace quorv::proto

/*
 * Checks the encoders and readers against exact bytes written as hex, then reads the bytes back.
 * The integer and byte-string tests also compare each output's length with the matching size
 * function, which ties the two sets of thresholds together. Error tests compare whole messages, so
 * a change of wording or of the order of checks in a reader shows up here. The last test covers
 * skipping, including deep nesting and oversized counts.
 */
#include "retry/commitlog/msgpack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "retry/commitlog/testing/fixtures.h"

namespace quorv::retry::commitlog::msgpack {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(MsgpackTest, IntegersTakeTheSmallestFormAndReadBack) {
  struct Case {
    int64_t v;
    const char* hex;
  };
  // The values sit on both sides of each change of form: 127 and 128, 255 and 256, -32 and -33,
  // -128 and -129, and so on. A threshold off by one changes the hex.
  const Case cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {4294967295LL, "ce ff ff ff ff"},
      {4294967296LL, "cf 00 00 00 01 00 00 00 00"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {INT32_MIN, "d2 80 00 00 00"},
      {int64_t{INT32_MIN} - 1, "d3 ff ff ff ff 7f ff ff ff"},
      {INT64_MIN, "d3 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    AppendInt(out, c.v);
    EXPECT_EQ(ToHex(out), c.hex) << c.v;
    // IntSize repeats the thresholds of AppendInt, and this comparison catches the two drifting
    // apart.
    EXPECT_EQ(out.size(), IntSize(c.v)) << c.v;
    Bytes in = out;
    auto back = ReadInt(in);
    ASSERT_TRUE(back) << c.v << ": " << back.error().Message();
    EXPECT_EQ(*back, c.v);
    // The reader must have consumed the whole form, or the next value of a record would be read
    // from the wrong place.
    EXPECT_TRUE(in.empty());
  }
  std::vector<uint8_t> out;
  // This value does not fit int64_t, so it cannot be a row of the table above.
  AppendUint(out, UINT64_MAX);
  EXPECT_EQ(ToHex(out), "cf ff ff ff ff ff ff ff ff");
  Bytes in = out;
  EXPECT_EQ(*ReadUint(in), UINT64_MAX);
}

TEST(MsgpackTest, FloatsAlwaysTakeNineBytes) {
  // Values added here have to equal themselves, so NaN would need a check of its own. The
  // comparison can be exact because the bits travel unchanged.
  for (double v : {0.0, 1.0, -2.5, 3600.0, std::numeric_limits<double>::infinity()}) {
    std::vector<uint8_t> out;
    AppendFloat64(out, v);
    ASSERT_EQ(out.size(), kFloat64Size);
    EXPECT_EQ(out[0], 0xcb);
    Bytes in = out;
    EXPECT_EQ(*ReadFloat64(in), v);
  }
  std::vector<uint8_t> one;
  AppendFloat64(one, 1.0);
  EXPECT_EQ(ToHex(one), "cb 3f f0 00 00 00 00 00 00");
  // The float32 form is accepted and widened.
  auto f32 = Hex("ca 3f c0 00 00");
  Bytes in = f32;
  EXPECT_EQ(*ReadFloat64(in), 1.5);
}

TEST(MsgpackTest, AbsentAndEmptyByteStringsDiffer) {
  // 300 is 0x012c, hence the length bytes 01 2c. Cutting it to 255 bytes gives the longest string
  // with a 1-byte length.
  const std::vector<uint8_t> long_value(300, 'x');
  struct Case {
    OptBytes v;
    const char* prefix;
  };
  const Case cases[] = {
      {std::nullopt, "c0"},
      {Bytes{}, "c4 00"},
      {Bytes(long_value).first(255), "c4 ff"},
      {Bytes(long_value), "c5 01 2c"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    AppendBytes(out, c.v);
    EXPECT_EQ(out.size(), BytesSize(c.v));
    // Only the header is compared as hex; the contents are compared after reading back.
    EXPECT_EQ(ToHex(out).substr(0, std::string(c.prefix).size()), c.prefix);
    Bytes in = out;
    auto back = ReadBytes(in);
    ASSERT_TRUE(back);
    // Tells nil from the empty string, and has to hold before both sides are dereferenced below.
    ASSERT_EQ(back->has_value(), c.v.has_value());
    if (c.v) {
      EXPECT_TRUE(std::ranges::equal(**back, *c.v));
    }
  }
  // 70000 is 0x11170 and more than 65535, so the length needs the 4-byte form.
  std::vector<uint8_t> big(70000, 'y');
  std::vector<uint8_t> out;
  AppendBytes(out, Bytes(big));
  EXPECT_EQ(ToHex(Bytes(out).first(5)), "c6 00 01 11 70");
  // The string forms are read as byte strings too.
  for (const char* hex : {"a3 61 62 63", "d9 03 61 62 63", "da 00 03 61 62 63", "db 00 00 00 03 61 62 63"}) {
    auto b = Hex(hex);
    Bytes in = b;
    auto v = ReadBytes(in);
    ASSERT_TRUE(v && *v) << hex;
    EXPECT_EQ(ToHex(**v), "61 62 63") << hex;
  }
}

// One reader with its value dropped, so that readers of every type fit one table.
template <auto Read>
Result<int> Discard(Bytes& b) {
  auto r = Read(b);
  return r ? Result<int>(0) : Fail(r.error());
}

TEST(MsgpackTest, ReadersReportShortAndForeignInput) {
  struct Case {
    const char* name;
    // A plain function pointer: each instantiation of Discard has this signature, whatever its
    // reader returns.
    Result<int> (*read)(Bytes&);
    const char* hex;
    const char* message;
  };
  constexpr auto int_r = Discard<ReadInt>;
  constexpr auto uint_r = Discard<ReadUint>;
  constexpr auto float_r = Discard<ReadFloat64>;
  constexpr auto bytes_r = Discard<ReadBytes>;
  // Codes appear in decimal in the messages, so a1 is 161 and cb is 203. The float rows depend on
  // the order of checks: three bytes fail the general minimum of 5, six bytes pass it and then
  // miss the 8 payload bytes, and the integer row needs five bytes to get as far as its code.
  const Case cases[] = {
      {"empty int", int_r, "", "not enough bytes for msgpack decode in decodeInt, expected 1 but had 0"},
      {"short uint16", int_r, "cd 01", "not enough bytes for msgpack decode in decodeInt, expected 2 but had 1"},
      {"short int64", int_r, "d3 00 00", "not enough bytes for msgpack decode in decodeInt, expected 8 but had 2"},
      {"string as int", int_r, "a1 61", "error decoding int: invalid code: 161"},
      {"float as uint", uint_r, "cb 00 00 00 00 00 00 00 00", "error decoding uint: invalid code: 203"},
      {"short float", float_r, "cb 00 00",
       "not enough bytes for msgpack decode in decodeFloat64, expected 5 but had 3"},
      {"cut float64", float_r, "cb 00 00 00 00 00",
       "not enough bytes for msgpack decode in decodeFloat64, expected 8 but had 5"},
      {"int as float", float_r, "01 02 03 04 05", "error decoding float64: invalid code: 1"},
      {"int as bytes", bytes_r, "05", "error decoding bytes len: invalid code: 5"},
      {"short bin16 length", bytes_r, "c5 01",
       "not enough bytes for msgpack decode in decodeBytesLen, expected 2 but had 1"},
      {"bytes past the end", bytes_r, "c4 05 61 62",
       "not enough bytes for msgpack decode in decodeBytes, expected 5 but had 2"},
      // A 4-byte length of 2 GiB or more reads as negative.
      {"bin32 of 2 GiB", bytes_r, "c6 80 00 00 00 61",
       "not enough bytes for msgpack decode in decodeBytes, expected -2147483648 but had 1"},
      {"str32 of 4 GiB", bytes_r, "db ff ff ff ff",
       "not enough bytes for msgpack decode in decodeBytes, expected -1 but had 0"},
  };
  for (const auto& c : cases) {
    // The span below only views these bytes, so they need a variable that outlives the read.
    auto b = Hex(c.hex);
    Bytes in = b;
    auto r = c.read(in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
}

TEST(MsgpackTest, SkipWalksNestedValuesWithoutRecursion) {
  // Three values and one byte to spare: an array of 01, the string "ab" and a two-entry map (nil
  // to true, a float64 to an array holding a byte string), then a 1-byte extension d4 01 02, then
  // an extension with explicit length c7 01 05 09.
  auto b = Hex("93 01 a2 61 62 82 c0 c3 cb 00 00 00 00 00 00 00 00 91 c4 01 ff d4 01 02 c7 01 05 09 2a");
  Bytes in = b;
  // An Error tests true when it carries a failure, so false means the skip succeeded.
  ASSERT_FALSE(SkipValues(in, 3));
  // The byte after the third value must be left, which shows that the skip stopped exactly at its
  // end.
  EXPECT_EQ(ToHex(in), "2a");

  // A million nested one-element arrays: a recursive skip would run out of stack.
  std::vector<uint8_t> deep(1000000, 0x91);
  // The innermost array needs its element. The running count falls to 0 and returns to 1 at each
  // level, then ends at 0 here.
  deep.push_back(0x00);
  Bytes d = deep;
  EXPECT_FALSE(SkipValues(d, 1));
  EXPECT_TRUE(d.empty());

  // An array that announces more elements than there are bytes fails at once.
  auto huge = Hex("dd ff ff ff ff 00");
  Bytes h = huge;
  // The header itself is read, which raises the count to 4294967295; the next round compares that
  // with the single byte left and fails.
  EXPECT_TRUE(SkipValues(h, 1));
  // c1 is the one code that msgpack leaves unused.
  auto reserved = Hex("c1");
  Bytes r = reserved;
  EXPECT_EQ(SkipValues(r, 1).Message(), "error skipping value: invalid code: 193");
}

}  // namespace
}  // namespace quorv::retry::commitlog::msgpack

/*
 * Checks the framed snappy codec from the outside: checksums against fixed values, round trips
 * over inputs below and above the 64 KiB chunk size, and a table of streams with the expected
 * verdict. Many of the table's streams are made from one good stream by cutting, altering or
 * adding bytes. Random input comes from fixed seeds, so runs repeat.
 */
#include "delivery/clients/gateway/framed_snappy.h"

#include <gtest/gtest.h>

#include <random>

namespace quorv::delivery::clients::gateway {
namespace {

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(FramedSnappyTest, KnownChecksums) {
  // The CRC-32C check value, and the framed format's mask of it.
  EXPECT_EQ(Crc32c("123456789"), 0xe3069283u);
  EXPECT_EQ(Crc32c(""), 0u);
  const uint32_t c = 0xe3069283u;
  EXPECT_EQ(MaskedCrc32c("123456789"), ((c >> 15) | (c << 17)) + 0xa282ead8u);
}

TEST(FramedSnappyTest, RoundTripsAcrossChunks) {
  const std::vector<std::string> inputs = {
      "",
      "a",
      std::string(200000, 'z'),          // compressible, four chunks
      RandomBytes(70000, 1),             // incompressible: stored chunks
      std::string(65536, 'q') + "tail",  // a full chunk and a short one
  };
  for (const auto& in : inputs) {
    const std::string stream = EncodeFramedSnappy(in);
    ASSERT_TRUE(stream.starts_with(std::string_view("\xff\x06\x00\x00sNaPpY", 10)));
    // The limit is exactly the input's size, so this also shows that output equal to the limit is
    // accepted.
    auto out = DecodeFramedSnappy(stream, in.size());
    ASSERT_TRUE(out) << in.size() << ": " << out.error().Message();
    EXPECT_EQ(*out, in);
  }
  // Stored chunks of incompressible data keep the stream near the input's size.
  EXPECT_LT(EncodeFramedSnappy(RandomBytes(70000, 2)).size(), 70100u);
  EXPECT_LT(EncodeFramedSnappy(std::string(200000, 'z')).size(), 20000u);
}

TEST(FramedSnappyTest, RejectsBadStreams) {
  const std::string good = EncodeFramedSnappy("hello, hello, hello, hello");
  std::string bad_crc = good;
  // Offset 14 comes after 10 identifier bytes and 4 chunk header bytes.
  bad_crc[14] ^= 0x01;  // inside the first chunk's checksum
  std::string bad_data = good;
  // The last byte belongs to the chunk's data, so the lengths stay right and only the block or its
  // checksum can give the change away.
  bad_data.back() ^= 0x55;
  // Type, 24-bit length, then that many bytes. The explicit sizes keep the zero bytes inside the
  // literals.
  const std::string padding = std::string("\xfe\x02\x00\x00xx", 6);
  const std::string skippable = std::string("\x80\x01\x00\x00y", 5);
  const std::string reserved = std::string("\x02\x01\x00\x00y", 5);
  struct Case {
    const char* name;
    std::string stream;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"good", good, true},
      {"empty", "", true},
      {"padding and skippable chunks", good + padding + skippable, true},
      {"repeated identifier", good + good, true},
      {"no identifier", good.substr(10), false},
      {"bad identifier", "\xff\x06\x00\x00sNaPpZ", false},
      {"truncated header", good + std::string("\x00\x01", 2), false},
      {"truncated chunk", good.substr(0, good.size() - 1), false},
      {"checksum", bad_crc, false},
      {"corrupt data", bad_data, false},
      {"reserved unskippable", good + reserved, false},
      {"chunk too short for checksum",
       good + std::string("\x01\x02\x00\x00"
                          "ab",
                          6),
       false},
  };
  for (const auto& c : cases) {
    // A limit of 1 MiB is far above these outputs, so a failure comes from the stream itself.
    auto out = DecodeFramedSnappy(c.stream, 1 << 20);
    EXPECT_EQ(out.has_value(), c.ok) << c.name << (out ? "" : ": " + out.error().Message());
  }
  // The output limit holds for compressed and stored chunks alike.
  EXPECT_FALSE(DecodeFramedSnappy(EncodeFramedSnappy(std::string(1000, 'a')), 999));
  // Random bytes do not shrink, so this takes the stored branch, with a limit one byte short.
  EXPECT_FALSE(DecodeFramedSnappy(EncodeFramedSnappy(RandomBytes(1000, 3)), 999));
}

}  // namespace
}  // namespace quorv::delivery::clients::gateway

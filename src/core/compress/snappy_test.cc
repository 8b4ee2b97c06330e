#include "core/compress/snappy.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <string>
#include <vector>

namespace quorv::compress {
namespace {

// Text that compresses the way series do: repeated names with varying numbers.
std::string Text(size_t n) {
  std::string out;
  for (size_t i = 0; out.size() < n; ++i)
    out += "node_cpu_seconds_total{cpu=\"" + std::to_string(i * 7919 % 1000) + "\"}";
  out.resize(n);
  return out;
}

// Pieces read in place compress to the very bytes of their concatenation compressed at once: splits inside and
// across snappy's 64 KiB blocks, empty pieces anywhere, and no bytes at all.
TEST(SnappyTest, PiecesCompressAsTheirConcatenation) {
  const std::string text = Text(300000);
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"one piece", {300000}},
      {"small pieces", {10, 100, 1000, 64000, 2000, 200000}},
      {"split at a block's edge", {65536, 65536, 168928}},
      {"one byte past a block's edge", {65537, 234463}},
      {"empty pieces between", {0, 70000, 0, 0, 130000, 100000, 0}},
      {"many tiny pieces", std::vector<size_t>(3000, 100)},
      {"nothing", {0, 0}},
      {"no pieces", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::span<const uint8_t>> pieces;
    size_t at = 0;
    for (size_t n : c.sizes) {
      pieces.emplace_back(reinterpret_cast<const uint8_t*>(text.data()) + at, n);
      at += n;
    }
    std::string want;
    snappy::Compress(text.data(), at, &want);
    std::vector<uint8_t> dst(SnappyMaxCompressedLength(at));
    const size_t n = SnappyCompress(pieces, dst);
    ASSERT_EQ(n, want.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dst.data()), n), want);
  }
}

// Blocks compressed apart join into a valid block of their sources laid end to end, whatever their sizes: across
// 64 KiB edges, empty ones, and a total whose length takes more bytes than any single block's.
TEST(SnappyTest, BlocksCompressedApartJoinIntoTheBlockOfTheirConcatenation) {
  const std::string text = Text(400000);
  const std::vector<std::vector<size_t>> cases = {
      {300000},
      {100, 65536, 0, 70000, 1},
      {127, 1},       // each length one byte, the sum two
      {16383, 1},     // two bytes each, the sum three
      {100, 100000},  // one and three
      std::vector<size_t>(100, 4000),
      {},
  };
  for (const auto& sizes : cases) {
    SCOPED_TRACE(testing::PrintToString(sizes));
    std::vector<std::string> blocks;
    size_t at = 0;
    for (size_t n : sizes) {
      snappy::Compress(text.data() + at, n, &blocks.emplace_back());
      at += n;
    }
    std::vector<std::span<const uint8_t>> views;
    for (const auto& b : blocks) views.emplace_back(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    std::vector<uint8_t> dst(SnappyJoinedLength(views));
    const size_t n = SnappyJoin(views, dst);
    ASSERT_GT(n, 0u);
    const std::string joined(reinterpret_cast<const char*>(dst.data()), n);
    ASSERT_TRUE(snappy::IsValidCompressedBuffer(joined.data(), joined.size()));
    std::string out;
    ASSERT_TRUE(snappy::Uncompress(joined.data(), joined.size(), &out));
    EXPECT_EQ(out, text.substr(0, at));
  }
}

TEST(SnappyTest, AJoinRefusesWhatIsNoBlockAndTooSmallAnOutput) {
  const std::string block = [] {
    std::string b;
    snappy::Compress("abc", 3, &b);
    return b;
  }();
  const std::span<const uint8_t> good(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  const uint8_t unending[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  std::vector<uint8_t> dst(64);
  const std::span<const uint8_t> no_length[] = {good, {}};
  EXPECT_EQ(SnappyJoin(no_length, dst), 0u);
  const std::span<const uint8_t> bad_length[] = {good, unending};
  EXPECT_EQ(SnappyJoin(bad_length, dst), 0u);
  const std::span<const uint8_t> one[] = {good};
  EXPECT_EQ(SnappyJoin(one, std::span<uint8_t>(dst).first(good.size())), 0u);
  EXPECT_EQ(SnappyJoin(one, dst), good.size());
}

}  // namespace
}  // namespace quorv::compress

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

}  // namespace
}  // namespace quorv::compress

#include "core/compress/snappy.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <random>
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

// A scrape's worth of series the way a remote-write payload lays them out: a label text, then an 8-byte value and
// the scrape's time. The layout is the same for every scrape; the values and the time are not.
std::string Scrape(size_t series, uint64_t scrape, double (*value)(size_t i, uint64_t scrape)) {
  const auto label = [](std::string_view name, const std::string& value) {
    return "\x0a" + std::string(1, static_cast<char>(name.size() + value.size() + 4)) + "\x0a" +
           std::string(1, static_cast<char>(name.size())) + std::string(name) + "\x12" +
           std::string(1, static_cast<char>(value.size())) + value;
  };
  std::string out;
  const uint64_t time = 1767225600000 + scrape * 15000;
  for (size_t i = 0; i < series; ++i) {
    const std::string pod = "checkout-" + std::to_string(7000 + i % 40) + "f9c-" + std::to_string(10000 + i % 40);
    out += label("__name__", "node_network_receive_bytes" + std::to_string(i / 40) + "_total") +
           label("container", "checkout") + label("instance", "host-00063:9100") + label("job", "bench") +
           label("namespace", i % 3 == 0 ? "staging-commerce" : "prod-commerce") +
           label("node", "ip-10-0-3-" + std::to_string(100 + i % 40) + ".internal") + label("pod", pod) + "\x09";
    const double v = value(i, scrape);
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
    out.append(reinterpret_cast<const char*>(&time), sizeof time);
  }
  return out;
}

// Counters that each start somewhere and grow by a step of their own.
double Counting(size_t i, uint64_t scrape) {
  const uint64_t h = (i + 1) * 0x9E3779B97F4A7C15u;
  const double first = static_cast<double>((h >> 20) % 1000000000);
  return first + static_cast<double>(scrape * (1 + (h >> 50) % 500));
}
// Zero until the third scrape: snappy copies whole series, zeros and all, and those copies fail once they change.
double ZeroThenCounting(size_t i, uint64_t scrape) { return scrape < 3 ? 0.0 : Counting(i, scrape); }

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Compressed(SnappyRecompressor& r, const std::string& src) {
  std::vector<uint8_t> dst(SnappyMaxCompressedLength(src.size()));
  const size_t n = r.Compress(Bytes(src), dst);
  return std::string(reinterpret_cast<const char*>(dst.data()), n);
}

std::string Snappy(const std::string& src) {
  std::string out;
  snappy::Compress(src.data(), src.size(), &out);
  return out;
}

std::string Decoded(const std::string& block) {
  std::string out;
  if (!snappy::Uncompress(block.data(), block.size(), &out)) return "<not a valid block>";
  return out;
}

// Scrape after scrape of the same layout: the first goes to snappy and is learned, the later ones reuse its
// elements, decode to their own bytes and stay about as small.
TEST(SnappyRecompressorTest, SourcesOfTheSameLayoutReuseTheElementsOfTheFirst) {
  SnappyRecompressor r;
  const std::string first = Scrape(1000, 0, Counting);
  ASSERT_GE(first.size(), SnappyRecompressor::kMinSource);
  EXPECT_TRUE(Compressed(r, first) == Snappy(first));
  for (uint64_t scrape = 1; scrape < 6; ++scrape) {
    SCOPED_TRACE(scrape);
    const std::string src = Scrape(1000, scrape, Counting);
    ASSERT_TRUE(r.Reuses(src.size()));
    const std::string out = Compressed(r, src);
    EXPECT_TRUE(Decoded(out) == src);
    EXPECT_LE(out.size(), Snappy(src).size() * 21 / 20);
  }
}

// Copies that no longer hold go out as literals; when that costs too much, snappy's elements are learned afresh, so
// the output stays about as small as snappy's. Another length, too, goes to snappy, and a small source leaves what
// is kept.
TEST(SnappyRecompressorTest, FailedCopiesAndOtherLengthsGoBackToSnappy) {
  SnappyRecompressor r;
  const std::string zeros = Scrape(1000, 0, ZeroThenCounting);
  EXPECT_TRUE(Compressed(r, zeros) == Snappy(zeros));
  for (uint64_t scrape = 3; scrape < 7; ++scrape) {
    SCOPED_TRACE(scrape);
    const std::string src = Scrape(1000, scrape, ZeroThenCounting);
    const std::string out = Compressed(r, src);
    EXPECT_TRUE(Decoded(out) == src);
    if (scrape > 3) {
      EXPECT_LE(out.size(), Snappy(src).size() * 17 / 16);
    }
  }

  const std::string longer = Scrape(1001, 7, Counting);
  EXPECT_TRUE(Compressed(r, longer) == Snappy(longer));
  EXPECT_TRUE(r.Reuses(longer.size()));
  EXPECT_FALSE(r.Reuses(longer.size() - 1));

  const std::string small = Scrape(10, 8, Counting);
  EXPECT_TRUE(Compressed(r, small) == Snappy(small));
  EXPECT_TRUE(r.Reuses(longer.size()));
}

// Whatever the bytes of a source of the learned length, the output decodes to them: a few bytes changed anywhere
// (in the last 64 as well, where the checks read no further than the source), runs changed, bytes shifted, and
// bytes that share nothing with the learned ones.
TEST(SnappyRecompressorTest, AnySourceOfTheLearnedLengthDecodesToItself) {
  std::mt19937_64 rng(7);
  const std::string base = Scrape(800, 0, Counting);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    SnappyRecompressor r;
    Compressed(r, base);
    std::string src = base;
    switch (trial % 5) {
      case 0:  // a few bytes anywhere
        for (int i = 0; i < 1 + trial % 9; ++i) src[rng() % src.size()] ^= static_cast<char>(1 + rng() % 255);
        break;
      case 1:  // within the last 64 bytes
        for (int i = 0; i < 3; ++i) src[src.size() - 1 - rng() % 64] ^= 0x5a;
        break;
      case 2: {  // a run changed
        const size_t at = rng() % (src.size() - 5000);
        for (size_t i = at; i < at + 1 + rng() % 4000; ++i) src[i] = static_cast<char>(rng());
        break;
      }
      case 3: {  // shifted by a byte from somewhere on
        const size_t at = rng() % src.size();
        src.erase(at, 1);
        src.push_back('x');
        break;
      }
      default:  // nothing in common
        for (char& c : src) c = static_cast<char>(rng());
        break;
    }
    ASSERT_TRUE(Decoded(Compressed(r, src)) == src);
    // Whatever went out, the next scrape still comes back whole.
    const std::string again = Scrape(800, 1, Counting);
    ASSERT_TRUE(Decoded(Compressed(r, again)) == again);
  }
}

}  // namespace
}  // namespace quorv::compress

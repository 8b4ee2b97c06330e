#include "base/checksum/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace quorv::checksum {
namespace {

TEST(Crc32Test, AgreesWithZlibOverEveryLengthAndSplit) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(4096 + 77);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Every length up to 300 covers the plain path, the first fold and every tail; then longer runs.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {511, 512, 1000, 4096, 4173}) lengths.push_back(n);
  for (size_t n : lengths) {
    const uint32_t want = static_cast<uint32_t>(crc32_z(0, data.data(), n));
    ASSERT_EQ(Crc32(0, std::span(data.data(), n)), want) << n;
    // Continued from a previous result, from an unaligned start.
    const size_t cut = n / 3;
    const uint32_t head = Crc32(0, std::span(data.data(), cut));
    ASSERT_EQ(Crc32(head, std::span(data.data() + cut, n - cut)), want) << n << " cut at " << cut;
  }
  const std::string check = "123456789";
  EXPECT_EQ(Crc32(0, std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0xCBF43926u);
}

}  // namespace
}  // namespace quorv::checksum

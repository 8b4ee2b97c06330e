#include "scrape/body_buffers.h"

#include <gtest/gtest.h>

#include <string>

#include "scrape/testing/exposition_server.h"

namespace quorv::scrape {
namespace {

std::string Repeated(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

TEST(GzipReaderTest, DecompressesEveryMemberAndReportsDamage) {
  const std::string text = Repeated("node_cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 12345.6\n", 2000);
  const std::string one = testing::Gzip(text);
  // The size hint at the end of a stream only covers the last member.
  const std::string two = testing::Gzip(text) + testing::Gzip("tail 1\n");
  std::string corrupt = one;
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string bad_crc = one, bad_size = one;
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  bad_size[bad_size.size() - 4] ^= 0x01;
  // The second member's trailer is checked as well.
  std::string bad_second = two;
  bad_second[bad_second.size() - 6] ^= 0x10;
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // the text, or the error message
    bool fails;
  };
  const Case cases[] = {
      {"one member", one, text, false},
      {"two members", two, text + "tail 1\n", false},
      {"empty text", testing::Gzip(""), "", false},
      {"cut short", one.substr(0, one.size() / 2), "failed to decompress payload: unexpected EOF", true},
      {"nothing", "", "failed to decompress payload: EOF", true},
      {"not gzip", "plain text, long enough to have a tail",
       "failed to decompress payload: gzip: incorrect header check", true},
      {"damaged", corrupt, "", true},
      {"wrong checksum", bad_crc, "failed to decompress payload: gzip: incorrect data check", true},
      {"wrong size", bad_size, "failed to decompress payload: gzip: incorrect length check", true},
      {"second member's checksum", bad_second, "failed to decompress payload: gzip: incorrect data check", true},
  };
  GzipReader reader;
  std::string out;
  for (const Case& c : cases) {
    // One reader and one buffer for all: each call must start afresh.
    bool too_large = true;
    Error err = reader.Decompress(c.in, out, 1 << 30, &too_large);
    EXPECT_FALSE(too_large) << c.name;
    if (c.fails) {
      ASSERT_TRUE(err) << c.name;
      if (!c.want.empty()) {
        EXPECT_EQ(err.Message(), c.want) << c.name;
      }
      EXPECT_TRUE(err.Message().starts_with("failed to decompress payload: ")) << c.name;
    } else {
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(out, c.want) << c.name;
    }
  }
}

TEST(GzipReaderTest, StopsAtTheLimit) {
  const std::string text(1 << 20, 'a');
  GzipReader reader;
  std::string out;
  for (size_t limit : {size_t{1000}, text.size() - 1}) {
    bool too_large = false;
    EXPECT_FALSE(reader.Decompress(testing::Gzip(text), out, limit, &too_large));
    EXPECT_TRUE(too_large) << limit;
    EXPECT_LE(out.size(), limit + 1 + (1 << 20));
  }
  bool too_large = true;
  EXPECT_FALSE(reader.Decompress(testing::Gzip(text), out, text.size(), &too_large));
  EXPECT_FALSE(too_large);
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace quorv::scrape

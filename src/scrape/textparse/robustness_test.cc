// Damaged bodies: every parser must end with an entry list and an error, never crash, and walk a body the same
// way whether it holds it in memory or streams it through a small buffer in reads of any size.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "scrape/textparse/testing/walk.h"

namespace quorv::textparse {
namespace {

using testing::Format;

std::string Damage(std::string body, std::mt19937& rng) {
  const char pool[] =
      "{}=\",# \n\t\\\0\x80\xff"
      "0123456789.eE+-abcHELPTYPEUNIT";
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !body.empty(); ++i) {
    size_t at = rng() % body.size();
    switch (rng() % 4) {
      case 0: body[at] = pool[rng() % (sizeof(pool) - 1)]; break;
      case 1: body.insert(at, 1, pool[rng() % (sizeof(pool) - 1)]); break;
      case 2: body.erase(at, 1 + rng() % 8); break;
      default: body.resize(at); break;
    }
  }
  return body;
}

void Check(Format f, const std::string& seed_body, int rounds, size_t max_line) {
  std::mt19937 rng(1234);
  ParserOptions opts;
  opts.max_line_bytes = max_line;
  opts.max_message_bytes = 1 << 16;
  for (int r = 0; r < rounds; ++r) {
    std::string body = Damage(seed_body, rng);
    auto m = testing::WalkBody(f, body, r % 2 == 0, opts);
    size_t chunk = 1 + rng() % 300;
    size_t scratch = rng() % 64;
    auto s = testing::WalkStream(f, body, chunk, scratch, r % 2 == 0, opts);
    ASSERT_EQ(s.entries, m.entries) << "round " << r << " chunk " << chunk << " scratch " << scratch;
    ASSERT_EQ(s.err, m.err) << "round " << r;
    ASSERT_FALSE(m.err.empty());
  }
}

TEST(RobustnessTest, PrometheusText) {
  std::string body = testing::ReadTestdata("node_exporter.prom").substr(0, 6000) +
                     "# HELP x a\\\\b\\n\nx{a=\"1\\\"\",b=\"\xc3\xa9\"} NaN 123\n#c\n";
  Check(Format::kPrometheus, body, 400, 200);
}

TEST(RobustnessTest, OpenMetrics) { Check(Format::kOpenMetrics, testing::ReadTestdata("client_python.om"), 400, 150); }

TEST(RobustnessTest, Protobuf) {
  Check(Format::kProtobuf, testing::ReadTestdata("node_exporter.pb").substr(0, 8000), 400, 100);
}

}  // namespace
}  // namespace quorv::textparse

#include "core/compress/gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes/testing/deflate.h"

namespace quorv::compress {
namespace {

using bytes::testing::Gzip;

std::string Repeated(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// Feeds in to the inflater in pieces of the given size, with an output room of out_room, then ends the body.
Result<std::string> InflateInPieces(GzipInflater& g, std::string_view in, size_t piece, size_t out_room) {
  g.Reset();
  std::string out;
  std::string room(out_room, '\0');
  while (!in.empty()) {
    std::string_view chunk = in.substr(0, piece);
    in.remove_prefix(chunk.size());
    while (!chunk.empty()) {
      auto n = g.Inflate(&chunk, std::span<char>(room));
      if (!n) return Fail(n.error());
      out.append(room.data(), *n);
    }
  }
  if (Error err = g.Finish()) return Fail(err);
  return out;
}

TEST(GzipInflaterTest, InflatesEveryMemberInAnyPiecesAndReportsDamage) {
  const std::string text = Repeated("node_cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 12345.6\n", 2000);
  const std::string one = Gzip(text);
  const std::string two = Gzip(text) + Gzip("tail 1\n");
  std::string corrupt = one;
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string bad_crc = one, bad_size = one;
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  bad_size[bad_size.size() - 4] ^= 0x01;
  // The second member's trailer is checked as well.
  std::string bad_second = two;
  bad_second[bad_second.size() - 6] ^= 0x10;
  // A reserved bit in the flag byte of the second member's header.
  std::string reserved_flag = two;
  reserved_flag[one.size() + 3] |= 0x80;
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // the text, or the error message
    bool fails;
  };
  const Case cases[] = {
      {"one member", one, text, false},
      {"two members", two, text + "tail 1\n", false},
      {"empty text", Gzip(""), "", false},
      {"cut short", one.substr(0, one.size() / 2), "failed to decompress payload: unexpected EOF", true},
      {"cut inside the trailer", one.substr(0, one.size() - 3), "failed to decompress payload: unexpected EOF", true},
      {"nothing", "", "failed to decompress payload: EOF", true},
      {"not gzip", "plain text, long enough to have a tail",
       "failed to decompress payload: gzip: incorrect header check", true},
      {"garbage after a member", one + "junk, and more of it",
       "failed to decompress payload: gzip: incorrect header check", true},
      {"damaged", corrupt, "", true},
      {"wrong checksum", bad_crc, "failed to decompress payload: gzip: incorrect data check", true},
      {"wrong size", bad_size, "failed to decompress payload: gzip: incorrect length check", true},
      {"second member's checksum", bad_second, "failed to decompress payload: gzip: incorrect data check", true},
      {"reserved header flag", reserved_flag, "failed to decompress payload: gzip: unknown header flags set", true},
  };
  for (auto engine : {GzipInflater::Engine::kIsal, GzipInflater::Engine::kZlib}) {
    // One inflater for all: each body must start afresh, whatever the last one left.
    GzipInflater g(engine);
    for (const Case& c : cases) {
      for (auto [piece, room] : {std::pair<size_t, size_t>{1 << 20, 1 << 20}, {1, 7}, {4096, 1}, {333, 32768}}) {
        auto got = InflateInPieces(g, c.in, piece, room);
        const std::string what = std::string(engine == GzipInflater::Engine::kIsal ? "isal " : "zlib ") + c.name +
                                 " piece " + std::to_string(piece) + " room " + std::to_string(room);
        if (c.fails) {
          ASSERT_FALSE(got.has_value()) << what;
          if (!c.want.empty()) {
            EXPECT_EQ(got.error().Message(), c.want) << what;
          }
          EXPECT_TRUE(got.error().Message().starts_with("failed to decompress payload: ")) << what;
        } else {
          ASSERT_TRUE(got.has_value()) << what << ": " << got.error().Message();
          EXPECT_EQ(*got, c.want) << what;
        }
      }
    }
  }
}

TEST(GzipInflaterTest, AFailureStaysUntilReset) {
  for (auto engine : {GzipInflater::Engine::kIsal, GzipInflater::Engine::kZlib}) {
    GzipInflater g(engine);
    std::string_view bad = "definitely not gzip";
    char room[64];
    EXPECT_FALSE(g.Inflate(&bad, room).has_value());
    const std::string good = Gzip("a 1\n");
    std::string_view in = good;
    EXPECT_FALSE(g.Inflate(&in, room).has_value());
    EXPECT_TRUE(g.Finish());
    g.Reset();
    in = good;
    auto n = g.Inflate(&in, room);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string_view(room, *n), "a 1\n");
    EXPECT_FALSE(g.Finish());
  }
}

}  // namespace
}  // namespace quorv::compress

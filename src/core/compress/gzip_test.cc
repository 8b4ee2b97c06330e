/*
 * Builds good and damaged gzip and zlib bodies and checks what GzipInflater makes of them with
 * both engines. In the tests driven by case tables, InflateInPieces takes one body through Reset,
 * feeding, draining and Finish, and returns its text or the first error. ExpectCases repeats that
 * over piece and room sizes and compares messages; the later tests look at the kind of fault,
 * where it struck and how long it lasts.
 */
#include "core/compress/gzip.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "base/bytes/testing/deflate.h"

namespace quorv::compress {
namespace {

using bytes::testing::Deflate;
using bytes::testing::Gzip;
using Engine = GzipInflater::Engine;
using Fault = GzipInflater::Fault;
using Format = GzipInflater::Format;

std::string Zlib(std::string_view data) { return Deflate(data, 15); }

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
    // Inflate moves chunk past what it took, so a small room means several calls for one piece. A
    // count of 0 does not end this loop: header bytes are taken without giving output.
    while (!chunk.empty()) {
      auto n = g.Inflate(&chunk, std::span<char>(room));
      if (!n) return Fail(n.error());
      out.append(room.data(), *n);
    }
  }
  // What is still due once the input has run out.
  for (;;) {
    // With no input left, a count of 0 does mean the end. A room of 1 byte makes this loop matter,
    // as the last input can stand for far more text than one call returns.
    auto n = g.Inflate(&in, std::span<char>(room));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(room.data(), *n);
  }
  if (Error err = g.Finish()) return Fail(err);
  return out;
}

// An empty want leaves the message open only when fails is set; for a body that inflates it
// demands the empty text.
struct Case {
  std::string name;
  std::string in;
  std::string want;  // the text, or the error message (any, when empty)
  bool fails;
};

// Every case with each engine, in pieces of several sizes into output rooms of several sizes.
void ExpectCases(GzipInflater::Format format, std::span<const Case> cases) {
  for (auto engine : {Engine::kIsal, Engine::kZlib}) {
    // One inflater for all: each body must start afresh, whatever the last one left.
    GzipInflater g(engine, format);
    for (const Case& c : cases) {
      // The longest text is 104,007 bytes, so the first pair has room for a whole body in one
      // call. Pieces of 1 byte split each header and trailer between calls, and a room of 1 byte
      // makes the inflater stop and resume inside a copied run.
      for (auto [piece, room] : {std::pair<size_t, size_t>{1 << 20, 1 << 20}, {1, 7}, {4096, 1}, {333, 32768}}) {
        auto got = InflateInPieces(g, c.in, piece, room);
        const std::string what = std::string(engine == Engine::kIsal ? "isal " : "zlib ") + c.name + " piece " +
                                 std::to_string(piece) + " room " + std::to_string(room);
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

TEST(GzipInflaterTest, InflatesEveryMemberInAnyPiecesAndReportsDamage) {
  const std::string text = Repeated("node_cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 12345.6\n", 2000);
  const std::string one = Gzip(text);
  const std::string two = Gzip(text) + Gzip("tail 1\n");
  std::string corrupt = one;
  // A flipped byte in the middle may show up as invalid deflate data or only as a wrong checksum
  // at the end, so the case below leaves the message open.
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string bad_crc = one, bad_size = one;
  // A gzip member ends in 8 bytes, the CRC-32 and then the text's length, each low byte first. So
  // size() - 8 hits the checksum and size() - 4 the length, with the checksum still right.
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  bad_size[bad_size.size() - 4] ^= 0x01;
  // The second member's trailer is checked as well.
  std::string bad_second = two;
  bad_second[bad_second.size() - 6] ^= 0x10;
  // A reserved bit in the flag byte of the second member's header.
  std::string reserved_flag = two;
  // The magic and the method take offsets 0 to 2 of a header, so the flags are at 3, counted from
  // where the first member ends.
  reserved_flag[one.size() + 3] |= 0x80;
  // Bytes after a whole gzip member are read as the header of another, so junk there is an error.
  // A body of no bytes gives EOF, one that stops part-way unexpected EOF.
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
  ExpectCases(Format::kGzip, cases);
}

TEST(GzipInflaterTest, InflatesAZlibStreamInAnyPiecesAndReportsDamage) {
  const std::string text = Repeated("http_requests_total{code=\"200\",method=\"post\"} 1027\n", 2000);
  const std::string whole = Zlib(text);
  std::string corrupt = whole;
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string bad_adler = whole;
  // The last 4 bytes are the Adler-32 of the text, so this changes the checksum and leaves the
  // deflate data whole.
  bad_adler[bad_adler.size() - 2] ^= 0x01;
  // The same deflate data behind headers that zlib refuses: a 512 KiB window, method 7, a preset dictionary.
  const std::string data = whole.substr(2);
  // The two header bytes, read as one big-endian number, must be a multiple of 31. 0x789d is
  // 30877, one more than 31 * 996, so it fails that check; 0x7709, 0x881c and 0x7820 pass it and
  // reach the later ones. In 0x88 the high 8 means a window of 2^(8 + 8) = 65536 bytes, above the
  // 32768 allowed; in 0x20 the dictionary bit is set, and four bytes of dictionary id follow.
  const Case cases[] = {
      {"whole", whole, text, false},
      {"empty text", Zlib(""), "", false},
      {"what follows the stream is ignored", whole + "junk after it", text, false},
      {"nothing", "", "failed to decompress payload: EOF", true},
      {"cut inside the header", whole.substr(0, 1), "failed to decompress payload: unexpected EOF", true},
      {"cut short", whole.substr(0, whole.size() / 2), "failed to decompress payload: unexpected EOF", true},
      {"cut inside the checksum", whole.substr(0, whole.size() - 2), "failed to decompress payload: unexpected EOF",
       true},
      {"damaged", corrupt, "", true},
      {"wrong Adler-32", bad_adler, "failed to decompress payload: zlib: incorrect data check", true},
      {"gzip is not zlib", Gzip(text), "failed to decompress payload: zlib: incorrect header check", true},
      {"header check", "\x78\x9d" + data, "failed to decompress payload: zlib: incorrect header check", true},
      {"method", "\x77\x09" + data, "failed to decompress payload: zlib: unknown compression method", true},
      {"window", "\x88\x1c" + data, "failed to decompress payload: zlib: invalid window size", true},
      {"dictionary", std::string("\x78\x20\x01\x02\x03\x04", 6) + data,
       "failed to decompress payload: zlib: need dictionary", true},
  };
  ExpectCases(Format::kZlib, cases);
}

// Callers that word failures their own way tell a body that never was of the format (its first header is bad or
// cut) from one damaged further on.
TEST(GzipInflaterTest, TellsWhatFailedAndWhetherTheFirstHeaderWasWhole) {
  const std::string text = "metric_a 1\nmetric_b 2\n";
  const std::string gz = Gzip(text);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  // Hides the outer Case inside this test. first_header is compared only for bodies that fail.
  struct Case {
    std::string name;
    Format format;
    std::string in;
    Fault fault;
    bool first_header;
  };
  // Dropping 6 bytes from gz leaves 2 of the trailer's 8, well past the header. The second member
  // cut in its header is truncated too, yet must not count as the first header, since a whole
  // member came before it.
  const Case cases[] = {
      {"gzip", Format::kGzip, gz + Gzip(text), Fault::kNone, false},
      {"nothing", Format::kGzip, "", Fault::kEmpty, true},
      {"not gzip", Format::kGzip, "plain text", Fault::kHeader, true},
      {"short header", Format::kGzip, "\x1f\x8b\x08", Fault::kTruncated, true},
      {"cut in the data", Format::kGzip, gz.substr(0, gz.size() - 6), Fault::kTruncated, false},
      {"garbage after a member", Format::kGzip, gz + "xx", Fault::kHeader, false},
      {"second member cut in its header", Format::kGzip, gz + "\x1f\x8b", Fault::kTruncated, false},
      {"checksum", Format::kGzip, bad_crc, Fault::kChecksum, false},
      {"zlib", Format::kZlib, Zlib(text), Fault::kNone, false},
      {"zlib header", Format::kZlib, "\x78\x9d", Fault::kHeader, true},
      {"zlib cut in the header", Format::kZlib, "\x78", Fault::kTruncated, true},
      {"zlib cut in the data", Format::kZlib, Zlib(text).substr(0, 8), Fault::kTruncated, false},
  };
  for (auto engine : {Engine::kIsal, Engine::kZlib}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(engine == Engine::kIsal ? "isal " : "zlib ") + c.name);
      GzipInflater g(engine, c.format);
      auto got = InflateInPieces(g, c.in, 1 << 20, 1 << 20);
      EXPECT_EQ(got.has_value(), c.fault == Fault::kNone);
      // InflateInPieces resets only at its start, so after a failure g still tells the fault and
      // the place.
      EXPECT_EQ(g.fault(), c.fault);
      if (c.fault != Fault::kNone) {
        EXPECT_EQ(g.InFirstHeader(), c.first_header);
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
    // This input is good, but the failure of the first body is kept, and Finish returns it as
    // well.
    EXPECT_FALSE(g.Inflate(&in, room).has_value());
    EXPECT_TRUE(g.Finish());
    g.Reset();
    in = good;
    // The view was set back to the whole body, so it does not matter how much the failed call
    // took. One call is enough: the text is 4 bytes and the room 64.
    auto n = g.Inflate(&in, room);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string_view(room, *n), "a 1\n");
    EXPECT_FALSE(g.Finish());
  }
}

}  // namespace
}  // namespace quorv::compress

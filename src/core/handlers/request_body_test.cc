/*
 * Feeds ReadRequestBody well-formed streams, and copies of them damaged at chosen bytes, to pin
 * down both the decoded text and the exact error messages. Later tests cover the size limit,
 * threads sharing the decoder pools and a real server. The pools are static and outlive each test,
 * so their idle counts are only checked to be above zero.
 */
#include "core/handlers/request_body.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/bytes/testing/deflate.h"
#include "core/handlers/json_error_response.h"
#include "core/http/testing/test_server.h"

namespace quorv::handlers {
namespace {

using bytes::testing::Deflate;
using bytes::testing::Gzip;

// The second argument follows zlib's windowBits convention: 15 gives a stream with the two-byte
// header and the Adler-32 trailer, -15 the bare deflate data without either.
std::string Zlib(std::string_view data) { return Deflate(data, 15); }
std::string RawDeflate(std::string_view data) { return Deflate(data, -15); }

// An empty encoding leaves the header out altogether. has_body keeps its default, which the "empty
// body" case relies on to succeed with no bytes instead of failing as a missing body.
http::Request WithBody(std::string body, std::string encoding) {
  http::Request r;
  r.body = std::move(body);
  if (!encoding.empty()) r.headers.Set("Content-Encoding", encoding);
  return r;
}

TEST(ReadRequestBody, DecodesByContentEncoding) {
  const std::string text = "metric_a 1\nmetric_b 2\n";
  std::string truncated = Gzip(text);
  // A gzip member ends in 8 bytes, CRC-32 and then length. Cutting 6 leaves the compressed data
  // whole and two bytes of the CRC, so the failure comes after the header and reads "error
  // reading".
  truncated.resize(truncated.size() - 6);
  std::string bad_crc = Gzip(text);
  // The last four bytes are the length, so size - 5 is the final byte of the CRC-32. Flipping it
  // leaves the data decodable and only the check fails.
  bad_crc[bad_crc.size() - 5] ^= 0x55;
  std::string bad_adler = Zlib(text);
  bad_adler.back() ^= 0x55;

  struct Case {
    std::string name, body, encoding;
    std::string want;   // decoded body, when ok
    std::string error;  // exact message, when it fails
  };
  // The place of the failure picks the prefix. Plain text fails in the first header and gives
  // "error creating"; the "xx" after a complete member is taken for the header of a second one, so
  // the same "invalid header" comes with "error reading".
  const std::vector<Case> cases = {
      {"gzip", Gzip(text), "gzip", text},
      {"gzip members", Gzip("metric_a 1\n") + Gzip("metric_b 2\n"), "gzip", text},
      {"deflate is zlib", Zlib(text), "deflate", text},
      {"identity", text, "", text},
      {"unknown encoding copied", "\x01\x02", "br", "\x01\x02"},
      {"encoding is case-sensitive", Gzip(text), "GZIP", Gzip(text)},
      {"empty body", "", "", ""},
      {"gzip of empty text", Gzip(""), "gzip", ""},
      {"not gzip", "plain text", "gzip", "", "error creating gzip reader from body: gzip: invalid header"},
      {"empty gzip body", "", "gzip", "", "error creating gzip reader from body: EOF"},
      {"short gzip header", "\x1f\x8b\x08", "gzip", "", "error creating gzip reader from body: unexpected EOF"},
      {"truncated gzip", truncated, "gzip", "", "error reading gzip request body: unexpected EOF"},
      {"gzip checksum", bad_crc, "gzip", "", "error reading gzip request body: gzip: invalid checksum"},
      {"gzip trailing garbage", Gzip(text) + "xx", "gzip", "", "error reading gzip request body: gzip: invalid header"},
      {"raw deflate", RawDeflate(text), "deflate", "", "error creating deflate reader from body: zlib: invalid header"},
      {"zlib checksum", bad_adler, "deflate", "", "error reading deflate request body: zlib: invalid checksum"},
      {"zlib one byte", "\x78", "deflate", "", "error creating deflate reader from body: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding appends, so what the buffer already held must survive in front of the decoded text.
    std::string buffer = "kept:";
    auto r = ReadRequestBody(WithBody(c.body, c.encoding), buffer);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(buffer, "kept:" + c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_NE(errors::ErrStackTrace(r.error()), nullptr);
    }
  }
  // Failures gave their decoders back: the next bodies decode with pooled ones.
  EXPECT_GT(IdleGzipDecoders(), 0u);
  EXPECT_GT(IdleZlibDecoders(), 0u);
  std::string again;
  ASSERT_TRUE(ReadRequestBody(WithBody(Gzip(text), "gzip"), again));
  EXPECT_EQ(again, text);
}

// has_body = false is an error of its own, unlike the present but empty body in the table above,
// which decodes to nothing.
TEST(ReadRequestBody, RequestWithoutABodyFails) {
  http::Request r;
  r.has_body = false;
  std::string buffer;
  auto result = ReadRequestBody(r, buffer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "empty request body");
}

TEST(ReadRequestBody, RefusesBodiesThatExpandPastTheLimit) {
  // Zeros compress to a tiny fraction of 4 MiB, so the compressed cases can only be refused by
  // counting decoded bytes, not input bytes.
  const std::string zeros(4 << 20, '\0');
  for (auto [encoding, body] :
       {std::pair{"gzip", Gzip(zeros)}, std::pair{"deflate", Zlib(zeros)}, std::pair{"", zeros}}) {
    SCOPED_TRACE(encoding);
    std::string buffer;
    auto r = ReadRequestBody(WithBody(body, encoding), buffer, 1 << 20);
    ASSERT_FALSE(r);
    // Compressed bodies say "decompressed body exceeds" and plain ones "body exceeds", so only the
    // shared end is matched; 1 << 20 is 1048576.
    EXPECT_NE(r.error().Message().find("exceeds the limit of 1048576 bytes"), std::string::npos) << r.error().Message();
    // The inflater gets room for one byte past the limit to notice the excess. If each round fills
    // its room, six rounds of 16 to 512 KiB give 1032192 bytes and the seventh gets 16385, ending
    // at 1048577. The plain body is refused before anything is appended.
    EXPECT_LE(buffer.size(), (1u << 20) + 1);
    // Exactly the limit is fine.
    std::string exact;
    EXPECT_TRUE(ReadRequestBody(WithBody(body, encoding), exact, 4 << 20));
    EXPECT_EQ(exact.size(), zeros.size());
  }
}

TEST(ReadRequestBody, PooledDecodersServeConcurrentRequests) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      // Letter and length differ for each thread, so bytes left over from another thread's body
      // would show up as a mismatch.
      std::string text(1000 + t * 100, char('a' + t));
      auto gz = Gzip(text), zl = Zlib(text);
      for (int i = 0; i < 200; ++i) {
        std::string out;
        // Each thread alternates between the formats, and neighbouring threads start on opposite
        // ones, which keeps both pools in use.
        bool gzip = (i + t) % 2 == 0;
        if (!ReadRequestBody(WithBody(gzip ? gz : zl, gzip ? "gzip" : "deflate"), out) || out != text) ++failures;
        // Junk must fail. It also sends an inflater back to the pool after a fault, so later
        // rounds depend on the reset done on return.
        if (i % 10 == 0 && ReadRequestBody(WithBody("junk", "gzip"), out)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ReadRequestBody, CompressedBodiesOverARealServer) {
  http::testing::TestServer server([](http::Request& request, http::Response& response) {
    std::string body;
    if (auto r = ReadRequestBody(request, body); !r) {
      WriteHTTPJSONErrorResponse(response, r.error(), WithHTTPJSONErrorResponseStatusCode(400));
      return;
    }
    response.Write(body);
  });
  http::testing::TestClient client(server.port());
  auto gz = client.Do("POST", "/push", Gzip("hello gzip"), "Content-Encoding: gzip\r\n");
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->body(), "hello gzip");
  auto zl = client.Do("POST", "/push", Zlib("hello zlib"), "Content-Encoding: deflate\r\n");
  ASSERT_TRUE(zl);
  EXPECT_EQ(zl->body(), "hello zlib");
  auto bad = client.Do("POST", "/push", "not gzip", "Content-Encoding: gzip\r\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->result_int(), 400);
  EXPECT_EQ(bad->body(), R"({"error":"error creating gzip reader from body: gzip: invalid header"})");
  EXPECT_EQ((*bad)["Content-Type"], "application/json");
}

}  // namespace
}  // namespace quorv::handlers

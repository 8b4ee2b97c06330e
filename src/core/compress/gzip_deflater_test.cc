/*
 * Compresses one text with the same deflater in pieces of 1 byte, 7 bytes, 64 KiB and the whole
 * text, and reads each stream back through GzipInflater. Reset comes before each stream and Finish
 * after its last Write. The output starts with four bytes that must survive, so they are cut off
 * before inflating.
 */
#include "core/compress/gzip_deflater.h"

#include <gtest/gtest.h>

#include <string>

#include "core/compress/gzip.h"

namespace quorv::compress {
namespace {

std::string Inflate(std::string_view gz) {
  GzipInflater inflater;
  // The texts read back have at most 20000 lines of 24 bytes, 480,000 bytes in all, so 1 MiB holds
  // them.
  std::string out(1 << 20, '\0');
  size_t total = 0;
  while (true) {
    auto n = inflater.Inflate(&gz, std::span<char>(out.data() + total, out.size() - total));
    EXPECT_TRUE(n) << n.error().Message();
    if (!n || *n == 0) break;
    total += *n;
  }
  EXPECT_FALSE(inflater.Finish());
  out.resize(total);
  return out;
}

TEST(GzipDeflater, StreamsInPiecesAndIsReusedAfterReset) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "metric_" + std::to_string(i % 977) + "{a=\"b\"} " + std::to_string(i) + "\n";
  GzipDeflater deflater;
  for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}, text.size()}) {
    SCOPED_TRACE(piece);
    deflater.Reset();
    std::string out = "kept";  // the stream is appended
    for (size_t at = 0; at < text.size(); at += piece) {
      ASSERT_FALSE(deflater.Write(std::string_view(text).substr(at, piece), out));
    }
    ASSERT_FALSE(deflater.Finish(out));
    ASSERT_TRUE(out.starts_with("kept"));
    EXPECT_LT(out.size(), text.size() / 4);
    EXPECT_EQ(Inflate(std::string_view(out).substr(4)), text);
  }
  // No input at all is still a whole stream, of the empty text.
  deflater.Reset();
  std::string empty;
  ASSERT_FALSE(deflater.Finish(empty));
  EXPECT_EQ(Inflate(empty), "");
}

}  // namespace
}  // namespace quorv::compress

// The parts of a push request that come from outside: the Pushgateway's grouping labels and base64 segments, and
// push bodies turned into one gzip stream whatever their Content-Encoding. A body that passes must come out as a
// gzip stream of what it held; nothing may crash, whatever the bytes.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "endpoints/push/gzip_body.h"
#include "endpoints/push/pushgateway.h"

namespace {

std::optional<std::string> Inflate(std::string_view data, int window_bits) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return std::nullopt;
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (rc == Z_STREAM_END && window_bits > 15 && zs.avail_in > 0) {
      inflateReset(&zs);
      rc = Z_OK;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace quorv::endpoints::push;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const int mode = data[0] % 5;
  if (mode == 0) {
    (void)SplitLabels(std::string("/").append(rest));
    (void)DecodeBase64(rest);
    return 0;
  }
  static constexpr std::string_view kEncodings[] = {"", "identity", "GZIP", "deflate"};
  quorv::http::Request request;
  request.body = std::string(rest);
  if (!kEncodings[mode - 1].empty()) request.headers.Set("Content-Encoding", kEncodings[mode - 1]);
  std::string out;
  auto gz = GzipRequestBody(request, out, 1 << 20);
  if (!gz) return 0;
  const std::optional<std::string> text = Inflate(*gz, 15 + 16);
  std::optional<std::string> want = request.body;
  if (mode == 3) want = Inflate(request.body, 15 + 16);
  if (mode == 4) want = Inflate(request.body, 15);
  // The decoders of the body and this check may disagree on a damaged stream; what passed must agree with zlib
  // wherever zlib reads the body whole.
  if (!text || (want && *text != *want)) {
    std::fprintf(stderr, "mode %d: %zu body bytes gave %s\n", mode, rest.size(), text ? "other text" : "no gzip");
    std::abort();
  }
  return 0;
}

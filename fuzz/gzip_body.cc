// Gzip-encoded scrape bodies and zlib-encoded request bodies, inflated as they arrive: any bytes, cut into pieces of
// any size, give the same text and the same verdict from ISA-L's inflate and from zlib's, and no call writes past the
// buffer it was given.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/compress/gzip.h"

namespace {

struct Outcome {
  std::string text;
  bool failed = false;
};

// The first byte picks the format, the piece size and the output buffer size; the rest is the body as it came off
// the wire.
Outcome Inflate(quorv::compress::GzipInflater& g, std::string_view body, size_t piece, size_t out_size) {
  Outcome o;
  g.Reset();
  std::string out(out_size, '\0');
  while (!body.empty() && !o.failed) {
    std::string_view in = body.substr(0, piece);
    body.remove_prefix(in.size());
    while (!in.empty() || !o.failed) {
      auto n = g.Inflate(&in, std::span<char>(out.data(), out.size()));
      if (!n) {
        o.failed = true;
        break;
      }
      if (*n > out.size()) std::abort();
      o.text.append(out.data(), *n);
      if (*n == 0) break;
    }
  }
  if (!o.failed && g.Finish()) o.failed = true;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using quorv::compress::GzipInflater;
  static GzipInflater isal_gzip(GzipInflater::Engine::kIsal, GzipInflater::Format::kGzip);
  static GzipInflater zlib_gzip(GzipInflater::Engine::kZlib, GzipInflater::Format::kGzip);
  static GzipInflater isal_zlib(GzipInflater::Engine::kIsal, GzipInflater::Format::kZlib);
  static GzipInflater zlib_zlib(GzipInflater::Engine::kZlib, GzipInflater::Format::kZlib);
  const bool zlib_format = (data[0] & 0x80) != 0;
  const size_t piece = 1 + (data[0] & 0x0f) * 97;
  const size_t out_size = 1 + ((data[0] >> 4) & 0x07) * 127;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome a = Inflate(zlib_format ? isal_zlib : isal_gzip, body, piece, out_size);
  const Outcome b = Inflate(zlib_format ? zlib_zlib : zlib_gzip, body, piece, out_size);
  // Where one engine fails, the other may have written a few more bytes before it noticed: only whole bodies must
  // agree byte for byte.
  if (a.failed != b.failed || (!a.failed && a.text != b.text)) {
    std::fprintf(stderr, "%s body: isal %s (%zu bytes), zlib %s (%zu bytes)\n", zlib_format ? "zlib" : "gzip",
                 a.failed ? "failed" : "ok", a.text.size(), b.failed ? "failed" : "ok", b.text.size());
    std::abort();
  }
  return 0;
}

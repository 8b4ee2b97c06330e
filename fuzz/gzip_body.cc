// Gzip-encoded scrape bodies: any bytes give the decompressed body, an error, or the too-large flag; a body
// accepted whole is within the size limit. The first byte picks the limit, the rest is the body as it came off the
// wire.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scrape/body_buffers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static quorv::scrape::GzipReader reader;  // reused, as the pool reuses readers between scrapes
  const size_t max_size = size_t{1} << (data[0] % 24);
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string out;
  bool too_large = false;
  quorv::Error err = reader.Decompress(body, out, max_size, &too_large);
  if (!err && !too_large && out.size() > max_size) {
    std::fprintf(stderr, "gzip body: %zu bytes accepted under a limit of %zu (too_large %d)\n", out.size(), max_size,
                 too_large);
    std::abort();
  }
  return 0;
}

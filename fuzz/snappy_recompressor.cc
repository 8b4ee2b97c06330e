// Sources compressed one after another by the snappy recompressor, as a target's payloads are scrape after scrape:
// whatever their bytes, each output fits the worst case and decodes to its own source. The first byte gives the
// number of sources, the second the length; the rest is laid end to end into the first source, and picks the
// changes of each later one (some bytes, and now and then a byte more, which is a source of another length).
#include <snappy.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/compress/snappy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorv::compress::SnappyRecompressor;
  if (size < 3) return 0;
  const int sources = data[0] % 8 + 2;
  const size_t length = SnappyRecompressor::kMinSource + size_t{data[1]} * 37;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string src;
  while (src.size() < length) src.append(body.substr(0, length - src.size()));
  SnappyRecompressor r;
  std::minstd_rand rng(static_cast<uint32_t>(size) * 2654435761u + data[1]);
  std::vector<uint8_t> dst;
  std::string back;
  for (int s = 0; s < sources; ++s) {
    if (s > 0) {
      const size_t changes = static_cast<uint8_t>(body[s % body.size()]) % 64;
      for (size_t i = 0; i < changes; ++i) src[rng() % src.size()] = static_cast<char>(body[rng() % body.size()] ^ s);
      if (rng() % 5 == 0) src.push_back(body[s % body.size()]);
    }
    dst.resize(quorv::compress::SnappyMaxCompressedLength(src.size()));
    const size_t n = r.Compress({reinterpret_cast<const uint8_t*>(src.data()), src.size()}, dst);
    if (n == 0 || n > dst.size()) std::abort();
    back.clear();
    if (!snappy::Uncompress(reinterpret_cast<const char*>(dst.data()), n, &back) || back != src) std::abort();
  }
  return 0;
}

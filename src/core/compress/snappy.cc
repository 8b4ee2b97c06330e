#include "core/compress/snappy.h"

#include <snappy.h>

namespace quorv::compress {

size_t SnappyMaxCompressedLength(size_t n) { return snappy::MaxCompressedLength(n); }

size_t SnappyCompress(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  size_t n = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(src.data()), src.size(), reinterpret_cast<char*>(dst.data()), &n);
  return n;
}

}  // namespace quorv::compress

// Deflate-compressed copies of test and benchmark inputs, at zlib's default level.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace quorv::bytes::testing {

// windowBits as for deflateInit2: 15 + 16 gzip, 15 zlib, -15 raw deflate.
inline std::string Deflate(std::string_view data, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string Gzip(std::string_view data) { return Deflate(data, 15 + 16); }

}  // namespace quorv::bytes::testing

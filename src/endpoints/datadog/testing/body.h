#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

// Request bodies for the endpoint tests: compressed forms and hand-framed protobuf.
namespace quorv::endpoints::testing {

// gzip (gzip_format) or zlib-wrapped deflate of data.
inline std::string Deflate(std::string_view data, bool gzip_format) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip_format ? 31 : 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A length-delimited field.
inline std::string Field(uint32_t number, std::string_view value) {
  std::string out;
  PutVarint(out, (uint64_t{number} << 3) | 2);
  PutVarint(out, value.size());
  out.append(value);
  return out;
}

}  // namespace quorv::endpoints::testing

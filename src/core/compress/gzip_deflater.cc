#include "core/compress/gzip_deflater.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorv::compress {
namespace {

// 15 window bits, plus 16 for the gzip wrapper in place of zlib's.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
constexpr size_t kMinRoom = 4096;

}  // namespace

GzipDeflater::GzipDeflater(int level) {
  ready_ = deflateInit2(&zs_, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  if (!ready_) err_ = errors::Errorf("gzip: cannot set up the compressor at level {}", level);
}

GzipDeflater::~GzipDeflater() {
  if (ready_) deflateEnd(&zs_);
}

void GzipDeflater::Reset() {
  if (!ready_) return;
  deflateReset(&zs_);
  err_ = Error();
}

Error GzipDeflater::Write(std::string_view in, std::string& out) {
  if (in.empty()) return err_;
  return Deflate(in, Z_NO_FLUSH, out);
}

Error GzipDeflater::Finish(std::string& out) { return Deflate({}, Z_FINISH, out); }

Error GzipDeflater::Deflate(std::string_view in, int flush, std::string& out) {
  if (err_) return err_;
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs_.avail_in = static_cast<uInt>(in.size());
  while (true) {
    // Room for what this input can become, so one call mostly does it all.
    const size_t room = std::max<size_t>(deflateBound(&zs_, zs_.avail_in), kMinRoom);
    const size_t used = out.size();
    out.resize(used + room);
    zs_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs_.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&zs_, flush);
    out.resize(used + room - zs_.avail_out);
    if (rc == Z_STREAM_END) return {};
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err_ = errors::Errorf("gzip: {}", zs_.msg ? zs_.msg : fmt::format("deflate failed ({})", rc));
      return err_;
    }
    // Without Z_FINISH, all input taken and output left over means the call has written what it could.
    if (flush != Z_FINISH && zs_.avail_in == 0 && zs_.avail_out > 0) return {};
  }
}

}  // namespace quorv::compress

#include "core/compress/gzip.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorv::compress {
namespace {

Error DecompressFailed(const std::string& cause) {
  return errors::WithMessage(errors::Plain(cause), "failed to decompress payload");
}

}  // namespace

GzipInflater::GzipInflater() { inflateInit2(&zs_, 15 + 16); }

GzipInflater::~GzipInflater() { inflateEnd(&zs_); }

void GzipInflater::Reset() {
  inflateReset(&zs_);
  in_member_ = false;
  any_member_ = false;
  err_ = Error();
}

Result<size_t> GzipInflater::Inflate(std::string_view* in, std::span<char> out) {
  if (err_) return Fail(err_);
  size_t written = 0;
  while (!in->empty() && written < out.size()) {
    if (!in_member_) {
      // The next member starts (a body may hold several, one after the other).
      if (any_member_) inflateReset(&zs_);
      in_member_ = true;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in->data()));
    zs_.avail_in = static_cast<uInt>(std::min<size_t>(in->size(), UINT32_MAX));
    zs_.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - written, UINT32_MAX));
    const uInt avail_in = zs_.avail_in;
    const uInt avail_out = zs_.avail_out;
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    in->remove_prefix(avail_in - zs_.avail_in);
    written += avail_out - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      in_member_ = false;
      any_member_ = true;
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) continue;
    err_ = DecompressFailed(fmt::format("gzip: {}", zs_.msg != nullptr ? zs_.msg : "invalid data"));
    return Fail(err_);
  }
  return written;
}

Error GzipInflater::Finish() const {
  if (err_) return err_;
  if (in_member_) return DecompressFailed("unexpected EOF");
  if (!any_member_) return DecompressFailed("EOF");
  return {};
}

}  // namespace quorv::compress

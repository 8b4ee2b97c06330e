#include "scrape/body_buffers.h"

#include <fmt/format.h>

namespace quorv::scrape {

std::unique_ptr<std::string> BodyBufferPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::make_unique<std::string>();
}

void BodyBufferPool::Put(std::unique_ptr<std::string> buf) {
  if (!buf || buf->capacity() > max_retained_capacity_) return;
  buf->clear();
  std::lock_guard lock(mu_);
  if (free_.size() < max_buffers_) free_.push_back(std::move(buf));
}

GzipReader::GzipReader() { inflateInit2(&zs_, 15 + 16); }

GzipReader::~GzipReader() { inflateEnd(&zs_); }

Error GzipReader::Decompress(std::string_view in, std::string& out, size_t max_size, bool* too_large) {
  out.clear();
  *too_large = false;
  inflateReset(&zs_);
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs_.avail_in = static_cast<uInt>(in.size());
  if (out.capacity() < in.size() * 4) out.reserve(std::min(max_size, std::max<size_t>(in.size() * 4, 4096)));
  bool any_member = false;
  for (;;) {
    if (out.size() == out.capacity()) out.reserve(std::min(max_size + 1, std::max<size_t>(out.capacity() * 2, 4096)));
    const size_t room = out.capacity() - out.size();
    const size_t at = out.size();
    out.resize(out.capacity());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    zs_.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    out.resize(at + (room - zs_.avail_out));
    if (out.size() > max_size) {
      *too_large = true;
      return {};
    }
    if (rc == Z_STREAM_END) {
      any_member = true;
      if (zs_.avail_in == 0) return {};
      // Another gzip member follows.
      inflateReset(&zs_);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs_.avail_out != 0) {
      return errors::WithMessage(errors::Plain(any_member || zs_.total_out > 0 ? "unexpected EOF" : "EOF"),
                                 "failed to decompress payload");
    }
    if (rc == Z_BUF_ERROR) continue;
    return errors::WithMessage(errors::Plain(fmt::format("gzip: {}", zs_.msg != nullptr ? zs_.msg : "invalid data")),
                               "failed to decompress payload");
  }
}

std::unique_ptr<GzipReader> GzipReaderPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto r = std::move(free_.back());
      free_.pop_back();
      return r;
    }
  }
  return std::make_unique<GzipReader>();
}

void GzipReaderPool::Put(std::unique_ptr<GzipReader> r) {
  std::lock_guard lock(mu_);
  if (free_.size() < 256) free_.push_back(std::move(r));
}

}  // namespace quorv::scrape

#include "scrape/body_buffers.h"

#include <fmt/format.h>

#include <algorithm>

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
  // A gzip stream ends with its size modulo 2^32: room for exactly that lets a single member inflate in one call.
  // It is only a hint (the input is untrusted), bounded by what deflate can expand to at most.
  size_t want = std::max<size_t>(in.size() * 4, 4096);
  if (in.size() >= 18) {
    const auto* tail = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
    const size_t isize = size_t{tail[0]} | size_t{tail[1]} << 8 | size_t{tail[2]} << 16 | size_t{tail[3]} << 24;
    if (isize > 0 && isize <= in.size() * 1032) want = isize;
  }
  if (out.capacity() < want) out.reserve(std::min(max_size + 1, want));
  bool any_member = false;
  for (;;) {
    if (out.size() == out.capacity()) out.reserve(std::min(max_size + 1, std::max<size_t>(out.capacity() * 2, 4096)));
    const size_t room = out.capacity() - out.size();
    const size_t at = out.size();
    int rc = Z_OK;
    // Inflates straight into the string's spare room, without filling it first.
    out.resize_and_overwrite(out.capacity(), [&](char* p, size_t) {
      zs_.next_out = reinterpret_cast<Bytef*>(p + at);
      zs_.avail_out = static_cast<uInt>(room);
      rc = inflate(&zs_, Z_NO_FLUSH);
      return at + (room - zs_.avail_out);
    });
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

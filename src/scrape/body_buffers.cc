#include "scrape/body_buffers.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/checksum/crc32.h"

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

namespace {

uint32_t LittleEndian32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

Error DecompressFailed(const std::string& cause) {
  return errors::WithMessage(errors::Plain(cause), "failed to decompress payload");
}

}  // namespace

// zlib's own check of each member is turned off: the CRC is computed here, several times faster, and compared
// with the member's trailer the same way.
GzipReader::GzipReader() {
  inflateInit2(&zs_, 15 + 16);
  inflateValidate(&zs_, 0);
}

void GzipReader::ResetMember() {
  inflateReset(&zs_);
  inflateValidate(&zs_, 0);
}

Error GzipReader::CheckTrailer(uint32_t crc) const {
  // At the end of a member inflate has consumed exactly its 8-byte trailer: CRC-32, then the size mod 2^32.
  const auto* trailer = reinterpret_cast<const unsigned char*>(zs_.next_in) - 8;
  if (LittleEndian32(trailer) != crc) return DecompressFailed("gzip: incorrect data check");
  if (LittleEndian32(trailer + 4) != static_cast<uint32_t>(zs_.total_out)) {
    return DecompressFailed("gzip: incorrect length check");
  }
  return {};
}

GzipReader::~GzipReader() { inflateEnd(&zs_); }

Error GzipReader::Decompress(std::string_view in, std::string& out, size_t max_size, bool* too_large) {
  out.clear();
  *too_large = false;
  ResetMember();
  uint32_t crc = 0;
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs_.avail_in = static_cast<uInt>(in.size());
  // A gzip stream ends with its size modulo 2^32: room for exactly that lets a single member inflate in one call.
  // It is only a hint (the input is untrusted), bounded by what deflate can expand to at most.
  size_t want = std::max<size_t>(in.size() * 4, 4096);
  if (in.size() >= 18) {
    const size_t isize = LittleEndian32(reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4));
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
    crc = checksum::Crc32(crc, std::span(reinterpret_cast<const uint8_t*>(out.data()) + at, out.size() - at));
    if (out.size() > max_size) {
      *too_large = true;
      return {};
    }
    if (rc == Z_STREAM_END) {
      if (Error err = CheckTrailer(crc)) return err;
      any_member = true;
      if (zs_.avail_in == 0) return {};
      // Another gzip member follows.
      ResetMember();
      crc = 0;
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs_.avail_out != 0) {
      return DecompressFailed(any_member || zs_.total_out > 0 ? "unexpected EOF" : "EOF");
    }
    if (rc == Z_BUF_ERROR) continue;
    return DecompressFailed(fmt::format("gzip: {}", zs_.msg != nullptr ? zs_.msg : "invalid data"));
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

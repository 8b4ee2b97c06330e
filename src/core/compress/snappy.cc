#include "core/compress/snappy.h"

#include <snappy-sinksource.h>
#include <snappy.h>

#include <cstring>

namespace quorv::compress {
namespace {

// The pieces one after the other. Snappy compresses in blocks of 64 KiB and reads a block in place when the piece
// it starts in holds all of it; only a block that spans pieces is gathered into snappy's own scratch.
class PiecesSource final : public snappy::Source {
 public:
  explicit PiecesSource(std::span<const std::span<const uint8_t>> pieces) : pieces_(pieces) {
    for (const auto& p : pieces) left_ += p.size();
    SkipEmpty();
  }

  size_t Available() const override { return left_; }

  const char* Peek(size_t* len) override {
    if (at_ == pieces_.size()) {
      *len = 0;
      return nullptr;
    }
    *len = pieces_[at_].size() - offset_;
    return reinterpret_cast<const char*>(pieces_[at_].data() + offset_);
  }

  void Skip(size_t n) override {
    left_ -= n;
    while (n > 0 && at_ < pieces_.size()) {
      const size_t in_piece = pieces_[at_].size() - offset_;
      if (n < in_piece) {
        offset_ += n;
        return;
      }
      n -= in_piece;
      ++at_;
      offset_ = 0;
    }
    SkipEmpty();
  }

 private:
  // Peek must not hand out an empty piece while bytes remain.
  void SkipEmpty() {
    while (at_ < pieces_.size() && pieces_[at_].size() == offset_) {
      ++at_;
      offset_ = 0;
    }
  }

  std::span<const std::span<const uint8_t>> pieces_;
  size_t at_ = 0;
  size_t offset_ = 0;
  size_t left_ = 0;
};

// The varint that starts a block: its value and its size, or a size of 0 when there is none of at most 5 bytes.
struct Length {
  uint64_t value = 0;
  size_t size = 0;
};

Length ReadLength(std::span<const uint8_t> block) {
  Length l;
  for (size_t i = 0; i < block.size() && i < 5; ++i) {
    l.value |= uint64_t{block[i] & 0x7Fu} << (7 * i);
    if (block[i] < 0x80) {
      l.size = i + 1;
      return l;
    }
  }
  return {};
}

}  // namespace

size_t SnappyJoinedLength(std::span<const std::span<const uint8_t>> blocks) {
  size_t n = 5;  // the longest length
  for (const auto& b : blocks) n += b.size();
  return n;
}

size_t SnappyJoin(std::span<const std::span<const uint8_t>> blocks, std::span<uint8_t> dst) {
  uint64_t total = 0;
  for (const auto& b : blocks) {
    const Length l = ReadLength(b);
    if (l.size == 0) return 0;
    total += l.value;
  }
  if (total > UINT32_MAX || dst.size() < SnappyJoinedLength(blocks)) return 0;
  size_t at = 0;
  uint64_t v = total;
  for (; v >= 0x80; v >>= 7) dst[at++] = static_cast<uint8_t>(v | 0x80);
  dst[at++] = static_cast<uint8_t>(v);
  for (const auto& b : blocks) {
    const size_t skip = ReadLength(b).size;
    std::memcpy(dst.data() + at, b.data() + skip, b.size() - skip);
    at += b.size() - skip;
  }
  return at;
}

size_t SnappyMaxCompressedLength(size_t n) { return snappy::MaxCompressedLength(n); }

size_t SnappyCompress(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  size_t n = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(src.data()), src.size(), reinterpret_cast<char*>(dst.data()), &n);
  return n;
}

size_t SnappyCompress(std::span<const std::span<const uint8_t>> pieces, std::span<uint8_t> dst) {
  PiecesSource source(pieces);
  snappy::UncheckedByteArraySink sink(reinterpret_cast<char*>(dst.data()));
  return snappy::Compress(&source, &sink);
}

}  // namespace quorv::compress

#include "core/compress/snappy.h"

#include <snappy-sinksource.h>
#include <snappy.h>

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

}  // namespace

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

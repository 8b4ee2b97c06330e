#include "core/compress/snappy.h"

#include <snappy-sinksource.h>
#include <snappy.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Bytes after the kept tags, and the longest tag (a literal's with a 4-byte length).
constexpr size_t kTagSlack = 4;
constexpr size_t kLongestTag = 5;

uint8_t* WriteLength(uint8_t* at, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *at++ = static_cast<uint8_t>(v | 0x80);
  *at++ = static_cast<uint8_t>(v);
  return at;
}

// One element of a block, read from its tag: a literal of len bytes whose tag takes tag_len bytes, or a copy of
// len bytes from offset bytes back.
struct Element {
  bool literal = false;
  size_t len = 0;
  size_t offset = 0;
  size_t tag_len = 0;
};

// The element whose tag starts at t, of which `left` bytes remain; a tag_len of 0 when it does not fit in them.
// A 4-byte-offset copy has a tag_len of 0 too: snappy's compressor writes none.
inline __attribute__((always_inline)) Element ReadElement(const uint8_t* t, size_t left) {
  Element e;
  const uint8_t c = t[0];
  switch (c & 3) {
    case 0:
      e.literal = true;
      e.len = c >> 2;
      e.tag_len = 1;
      if (e.len >= 60) {
        const size_t extra = e.len - 59;
        if (left < 1 + extra) return {};
        e.len = 0;
        for (size_t i = 0; i < extra; ++i) e.len |= size_t{t[1 + i]} << (8 * i);
        e.tag_len = 1 + extra;
      }
      ++e.len;
      return e;
    case 1:
      if (left < 2) return {};
      e.len = ((c >> 2) & 7) + 4;
      e.offset = (size_t{c} >> 5) << 8 | t[1];
      e.tag_len = 2;
      return e;
    case 2:
      if (left < 3) return {};
      e.len = (c >> 2) + 1;
      e.offset = t[1] | size_t{t[2]} << 8;
      e.tag_len = 3;
      return e;
    default: return {};
  }
}

// The bytes that differ between the n at a and the n at b, n at most 64, as a mask (bit i for byte i). With wide,
// reads 64 bytes at both, which must be there.
inline __attribute__((always_inline)) uint64_t Mismatch(const uint8_t* a, const uint8_t* b, size_t n, bool wide) {
  const uint64_t want = n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
#if defined(__SSE2__)
  if (wide) {
    const auto eq16 = [&](int i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * i));
      return uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)))} << (16 * i);
    };
    // Most copies are short; the rest take the four compares at once.
    if (n <= 16) return ~eq16(0) & want;
    return ~(eq16(0) | eq16(1) | eq16(2) | eq16(3)) & want;
  }
#endif
  (void)wide;
  uint64_t differ = 0;
  for (size_t i = 0; i < n; ++i) differ |= uint64_t{a[i] != b[i]} << i;
  return differ & want;
}

uint8_t* WriteLiteralTag(uint8_t* o, size_t len) {
  if (len <= 60) {
    *o++ = static_cast<uint8_t>((len - 1) << 2);
  } else {
    *o++ = 60 << 2;
    *o++ = static_cast<uint8_t>(len - 1);
  }
  return o;
}

}  // namespace

size_t SnappyRecompressor::Compress(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  if (src.size() < kMinSource) return SnappyCompress(src, dst);
  if (Reuses(src.size())) {
    if (const size_t n = Reuse(src, dst); n != 0) {
      // Too far from what snappy made of the learned source: the next source goes to snappy again.
      if (n > snappy_size_ + snappy_size_ / 16) tags_.clear();
      return n;
    }
  }
  const size_t n = SnappyCompress(src, dst);
  Learn(dst.first(n), src.size());
  snappy_size_ = n;
  return n;
}

void SnappyRecompressor::Learn(std::span<const uint8_t> block, size_t source_size) {
  tags_.clear();
  const Length length = ReadLength(block);
  if (length.size == 0 || length.value != source_size) return;
  // At most the block's own size; no more than needed is kept.
  std::vector<uint8_t> tags(block.size() + 8);
  size_t kept = 0;
  size_t produced = 0;
  for (size_t at = length.size; at < block.size();) {
    const Element e = ReadElement(block.data() + at, block.size() - at);
    if (e.tag_len == 0 || produced + e.len > source_size || (!e.literal && (e.offset == 0 || e.offset > produced))) {
      return;
    }
    if (block.size() - at >= 8) {
      std::memcpy(tags.data() + kept, block.data() + at, 8);  // the tag, and bytes the next one overwrites
    } else {
      std::memcpy(tags.data() + kept, block.data() + at, e.tag_len);
    }
    kept += e.tag_len;
    at += e.tag_len + (e.literal ? e.len : 0);
    if (at > block.size()) return;
    produced += e.len;
  }
  if (produced != source_size) return;
  // Reuse writes a copy's tag with a 4-byte store, which may read past the last tag.
  tags.resize(kept + kTagSlack);
  std::memset(tags.data() + kept, 0, kTagSlack);
  tags.shrink_to_fit();
  tags_ = std::move(tags);
  source_size_ = source_size;
}

size_t SnappyRecompressor::Reuse(std::span<const uint8_t> src, std::span<uint8_t> dst) const {
  // Learn has checked every element: they add up to the source, and each copy reaches back only into what the
  // ones before produced.
  const uint8_t* p = src.data();
  const uint8_t* const end = p + src.size();
  uint8_t* o = dst.data();
  uint8_t* const o_end = o + dst.size();
  if (dst.size() < 5) return 0;
  o = WriteLength(o, src.size());
  const size_t max_failed = src.size() / 8;
  size_t failed = 0;
  for (const uint8_t *t = tags_.data(), *t_end = t + tags_.size() - kTagSlack; t < t_end;) {
    // Every kept tag lies whole before t_end.
    const Element e = ReadElement(t, kLongestTag);
    // Room for the element, for a literal in a copy's place, and for the wide stores below.
    if (static_cast<size_t>(o_end - o) < e.tag_len + e.len + 16) return 0;
    const bool wide = end - p >= 64;
    if (e.literal) {
      std::memcpy(o, t, e.tag_len);
      o += e.tag_len;
      if (e.len <= 16 && wide) {
        std::memcpy(o, p, 16);
      } else {
        std::memcpy(o, p, e.len);
      }
      o += e.len;
    } else if (const uint64_t differ = Mismatch(p, p - e.offset, e.len, wide); differ == 0) {
      std::memcpy(o, t, 4);  // the 2 or 3 bytes of the tag, and what the next element overwrites
      o += e.tag_len;
    } else {
      // The copy still holds before its first differing byte and after its last: those go out as shorter copies
      // from the same offset when they are worth a tag, the bytes between as a literal.
      const auto write_copy = [&](size_t len) {
        *o++ = static_cast<uint8_t>((len - 1) << 2 | 2);
        *o++ = static_cast<uint8_t>(e.offset);
        *o++ = static_cast<uint8_t>(e.offset >> 8);
      };
      size_t from = static_cast<size_t>(__builtin_ctzll(differ));
      size_t to = 64 - static_cast<size_t>(__builtin_clzll(differ));
      if (from < 4) from = 0;
      if (e.len - to < 4) to = e.len;
      failed += to - from;
      if (failed > max_failed) return 0;
      if (from > 0) write_copy(from);
      o = WriteLiteralTag(o, to - from);
      std::memcpy(o, p + from, to - from);
      o += to - from;
      if (to < e.len) write_copy(e.len - to);
    }
    p += e.len;
    t += e.tag_len;
  }
  if (p != end) return 0;
  return static_cast<size_t>(o - dst.data());
}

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
  size_t at = static_cast<size_t>(WriteLength(dst.data(), total) - dst.data());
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

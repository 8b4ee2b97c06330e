#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorv::compress {

// Snappy in the block format (not the framed stream): the most bytes a source of n bytes compresses to, and the
// compression into dst, which must hold that many; returns the compressed length.
size_t SnappyMaxCompressedLength(size_t n);
size_t SnappyCompress(std::span<const uint8_t> src, std::span<uint8_t> dst);

// The same for a source held in pieces, read where they lie: the output is byte for byte that of SnappyCompress
// over the pieces laid end to end. dst must hold SnappyMaxCompressedLength of their total.
size_t SnappyCompress(std::span<const std::span<const uint8_t>> pieces, std::span<uint8_t> dst);

// A block is its uncompressed length, as a varint, then elements that each refer only to what the block itself has
// produced. So blocks compressed apart join into the block of their sources laid end to end: one length, the sum,
// then the elements of each. SnappyJoin writes that into dst, which must hold SnappyJoinedLength of the blocks
// (their sizes, with a longer length at most); returns the joined length, or 0 when a block does not start with a
// length, or the sum passes the format's 4 GiB.
size_t SnappyJoinedLength(std::span<const std::span<const uint8_t>> blocks);
size_t SnappyJoin(std::span<const std::span<const uint8_t>> blocks, std::span<uint8_t> dst);

// Compresses a run of sources that each repeat the layout of the one before: the same length, and the same bytes but
// for a few fields (the values and times of a target's series, scrape after scrape). Such a source mostly compresses
// to the elements of the one before: its copies still find the bytes they copy, and only the literals hold other
// bytes. So the recompressor keeps the elements of the last source it gave to snappy (their tags, without the
// literals' bytes) and writes them again for the next source of that length, checking every copy against the new
// bytes; where a copy no longer holds, its differing bytes go out as a literal, and what still holds before and
// after them as shorter copies. That takes about half of snappy's time, for an output a few percent larger.
//
// The output always decodes to its source. A source of another length goes to snappy, and its elements are kept
// instead; so does one whose failed copies hold more than an eighth of its bytes, and the one after an output that
// came out more than a sixteenth larger than snappy's of the learned source. A source under kMinSource goes to
// snappy and leaves what is kept as it is. Not safe for concurrent use.
class SnappyRecompressor {
 public:
  static constexpr size_t kMinSource = size_t(64) << 10;

  // Compresses src into dst, which must hold SnappyMaxCompressedLength(src.size()) bytes; returns the compressed
  // length.
  size_t Compress(std::span<const uint8_t> src, std::span<uint8_t> dst);

  // Whether the next source of this many bytes would reuse the kept elements.
  bool Reuses(size_t source_size) const { return !tags_.empty() && source_size == source_size_; }

 private:
  // The kept elements written again for src; 0 when that output would pass dst or the copies that failed hold more
  // than an eighth of src.
  size_t Reuse(std::span<const uint8_t> src, std::span<uint8_t> dst) const;
  // Keeps the tags of the block that snappy made of source_size bytes; keeps nothing when the block holds what
  // snappy's compressor never writes (a 4-byte offset) or does not add up to source_size.
  void Learn(std::span<const uint8_t> block, size_t source_size);

  std::vector<uint8_t> tags_;
  size_t source_size_ = 0;
  size_t snappy_size_ = 0;  // what snappy made of the last source it was given
};

}  // namespace quorv::compress

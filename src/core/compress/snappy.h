#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

}  // namespace quorv::compress

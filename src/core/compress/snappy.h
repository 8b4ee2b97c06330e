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

}  // namespace quorv::compress

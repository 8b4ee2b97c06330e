#pragma once

#include <cstdint>
#include <span>

// The CRC-32 of gzip and zip (reflected polynomial 0xEDB88320), as zlib's crc32 computes it: pass the previous
// result to continue over more bytes, 0 to start. Folds 64 bytes at a time with carry-less multiplication where
// the processor has it.
namespace quorv::checksum {

uint32_t Crc32(uint32_t crc, std::span<const uint8_t> data);

}  // namespace quorv::checksum

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"

// The snappy framed stream format: a stream identifier chunk, then chunks of at most 64 KiB of data each, stored
// compressed (in the snappy block format) or as they are, each with the masked CRC-32C of its uncompressed bytes.
// gRPC's "snappy" message compression is this format.
namespace quorv::delivery::clients::gateway {

// CRC-32C (Castagnoli) of data, and the masked form the framed format stores.
uint32_t Crc32c(std::string_view data);
uint32_t MaskedCrc32c(std::string_view data);

// The stream of src: the identifier and one chunk per 64 KiB; a chunk that snappy does not make smaller is stored
// uncompressed. An empty source gives the identifier alone.
std::string EncodeFramedSnappy(std::string_view src);

// The bytes of a stream. Fails on a stream that does not start with the identifier, a truncated chunk, a chunk
// above 64 KiB of data, a block that does not decode, a checksum that does not match, a reserved unskippable chunk
// type, or more than max_size bytes of output. Padding and reserved skippable chunks are skipped. An empty input is
// an empty stream.
Result<std::string> DecodeFramedSnappy(std::string_view stream, size_t max_size);

}  // namespace quorv::delivery::clients::gateway

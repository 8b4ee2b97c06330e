#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// Varint and zig-zag arithmetic shared by the codecs.
namespace quorv::wire {

// Bytes of the varint of v: 1 to 10.
constexpr size_t VarintLen(uint64_t v) { return static_cast<size_t>((std::bit_width(v | 1) + 6) / 7); }

// Writes the varint of v at p and returns the position after it.
inline uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

constexpr uint64_t Zigzag64(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
constexpr uint32_t Zigzag32(int32_t v) { return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31); }
constexpr int64_t Unzigzag64(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1))); }
// Only the low 32 bits of the varint count.
constexpr int32_t Unzigzag32(uint64_t u) {
  auto v = static_cast<uint32_t>(u);
  return static_cast<int32_t>((v >> 1) ^ (0u - (v & 1)));
}

}  // namespace quorv::wire

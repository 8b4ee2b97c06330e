#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/errors/error.h"

// The msgpack forms of commit-log records, written and read by hand: the files must hold exactly the smallest
// integer form, CB for every float64 and bin8/16/32 for byte strings, and reading must take slices of the record
// without copying.
namespace quorv::retry::commitlog::msgpack {

using Bytes = std::span<const uint8_t>;
// A byte string that may be absent (nil, C0) or present and possibly empty (C4 00).
using OptBytes = std::optional<Bytes>;

// Encoded sizes, so that a record can be sized before it is appended.
size_t IntSize(int64_t v);
size_t UintSize(uint64_t v);
size_t BytesSize(const OptBytes& b);
size_t ArrayHeaderSize(uint32_t n);
inline constexpr size_t kFloat64Size = 9;

// Appenders: the smallest form for integers (non-negative signed values take the unsigned forms), CB and the
// big-endian binary64 for floats, nil for an absent byte string.
void AppendInt(std::vector<uint8_t>& out, int64_t v);
void AppendUint(std::vector<uint8_t>& out, uint64_t v);
void AppendFloat64(std::vector<uint8_t>& out, double v);
void AppendBytes(std::vector<uint8_t>& out, const OptBytes& b);
void AppendArrayHeader(std::vector<uint8_t>& out, uint32_t n);

// Readers of one value at the front of in; on success in is advanced past it, on failure it is left as it was
// or partly consumed (callers drop it then).
Result<int64_t> ReadInt(Bytes& in);
Result<uint64_t> ReadUint(Bytes& in);
Result<double> ReadFloat64(Bytes& in);
// The length of a byte string (bin or str forms); -1 for nil.
Result<int64_t> ReadBytesLen(Bytes& in);
// A slice of in, or nullopt for nil.
Result<OptBytes> ReadBytes(Bytes& in);
// An array header (fixarray, array16, array32); nil reads as -1.
Result<int64_t> ReadArrayLen(Bytes& in);
// Skips count values of any type, nested arrays and maps included, without recursion.
Error SkipValues(Bytes& in, uint64_t count);

}  // namespace quorv::retry::commitlog::msgpack

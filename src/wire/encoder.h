#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "base/proto/buffer.h"
#include "wire/varint.h"

// Field writers and their sizes for the hand-written codecs. Each writer appends one whole field (key and value)
// to a Buffer; the "...Size" twin counts the same bytes. Zero values are the callers' to leave out.
namespace quorv::wire {

constexpr size_t KeyLen(int32_t field) { return VarintLen(static_cast<uint64_t>(field) << 3); }

inline void PutKey(proto::Buffer& b, int32_t field, int wire_type) {
  b.EncodeTagAndWireType(field, static_cast<int8_t>(wire_type));
}

// Integers and enumerations: signed values are sign-extended to 64 bits, so a negative one takes ten bytes.
inline void PutVarintField(proto::Buffer& b, int32_t field, uint64_t v) {
  PutKey(b, field, 0);
  b.EncodeVarint(v);
}
constexpr size_t VarintFieldSize(int32_t field, uint64_t v) { return KeyLen(field) + VarintLen(v); }
constexpr uint64_t SignExtend(int64_t v) { return static_cast<uint64_t>(v); }

inline void PutDoubleField(proto::Buffer& b, int32_t field, double v) {
  PutKey(b, field, 1);
  b.EncodeFixed64(std::bit_cast<uint64_t>(v));
}
inline void PutFixed64Field(proto::Buffer& b, int32_t field, uint64_t v) {
  PutKey(b, field, 1);
  b.EncodeFixed64(v);
}
constexpr size_t Fixed64FieldSize(int32_t field) { return KeyLen(field) + 8; }

inline void PutBytesField(proto::Buffer& b, int32_t field, std::string_view v) {
  PutKey(b, field, 2);
  b.EncodeRawBytes(v);
}
constexpr size_t BytesFieldSize(int32_t field, size_t n) { return KeyLen(field) + VarintLen(n) + n; }

// A nested message: key, the varint of its Size, then its bytes. Sizes are computed anew at every level.
template <class M>
void PutMessageField(proto::Buffer& b, int32_t field, const M& m) {
  PutKey(b, field, 2);
  b.EncodeVarint(m.Size());
  m.MarshalTo(b);
}
template <class M>
size_t MessageFieldSize(int32_t field, const M& m) {
  return BytesFieldSize(field, m.Size());
}

// A repeated nested message: one field per element, in order.
template <class Seq>
size_t RepeatedSize(int32_t field, const Seq& seq) {
  size_t n = 0;
  for (const auto& m : seq) n += MessageFieldSize(field, m);
  return n;
}
template <class Seq>
void PutRepeated(proto::Buffer& b, int32_t field, const Seq& seq) {
  for (const auto& m : seq) PutMessageField(b, field, m);
}

}  // namespace quorv::wire

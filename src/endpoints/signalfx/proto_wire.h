#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "base/errors/error.h"

// The protobuf binary encoding as the SignalFx messages read and write it by hand: a reader with the protobuf
// runtime's error texts, and the writers' helpers.
namespace quorv::endpoints::signalfx::wire {

// The decoder's faults, in the protobuf runtime's words.
inline Error ErrIntOverflow() { return errors::New("proto: integer overflow"); }
inline Error ErrUnexpectedEOF() { return errors::New("unexpected EOF"); }
inline Error ErrInvalidLength() { return errors::New("proto: negative length found during unmarshaling"); }

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool Done() const { return pos_ >= in_.size(); }

  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift >= 64) return Fail(ErrIntOverflow());
      if (pos_ >= in_.size()) return Fail(ErrUnexpectedEOF());
      uint8_t b = in_[pos_++];
      v |= uint64_t(b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
  }

  Result<std::span<const uint8_t>> Bytes() {
    auto n = Varint();
    if (!n) return Fail(n.error());
    auto len = static_cast<int64_t>(*n);
    if (len < 0) return Fail(ErrInvalidLength());
    // A length that would carry the position past the largest offset is as invalid as a negative one.
    if (len > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(pos_)) return Fail(ErrInvalidLength());
    auto end = static_cast<int64_t>(pos_) + len;
    if (end > static_cast<int64_t>(in_.size())) return Fail(ErrUnexpectedEOF());
    auto out = in_.subspan(pos_, static_cast<size_t>(len));
    pos_ = static_cast<size_t>(end);
    return out;
  }

  Result<double> Double() {
    if (in_.size() - pos_ < 8) return Fail(ErrUnexpectedEOF());
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | in_[pos_ + i];
    pos_ += 8;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  // Reads a tag; refuses end-group tags and field numbers of 0 or less in message's name.
  Result<std::pair<int32_t, int>> Tag(std::string_view message) {
    auto wire = Varint();
    if (!wire) return Fail(wire.error());
    auto field = static_cast<int32_t>(*wire >> 3);
    int type = static_cast<int>(*wire & 7);
    if (type == 4) return Fail(errors::Errorf("proto: {}: wiretype end group for non-group", message));
    if (field <= 0) return Fail(errors::Errorf("proto: {}: illegal tag {} (wire type {})", message, field, type));
    return std::pair{field, type};
  }

  // Skips the value of a field the schema does not define.
  Result<void> Skip(int type) {
    int depth = 0;
    while (true) {
      switch (type) {
        case 0:
          if (auto v = Varint(); !v) return Fail(v.error());
          break;
        case 1:
          if (in_.size() - pos_ < 8) return Fail(ErrUnexpectedEOF());
          pos_ += 8;
          break;
        case 2:
          if (auto b = Bytes(); !b) return Fail(b.error());
          break;
        case 3: ++depth; break;
        case 4:
          if (depth == 0) return Fail(errors::New("proto: unexpected end of group"));
          --depth;
          break;
        case 5:
          if (in_.size() - pos_ < 4) return Fail(ErrUnexpectedEOF());
          pos_ += 4;
          break;
        default: return Fail(errors::Errorf("proto: illegal wireType {}", type));
      }
      if (depth == 0) return {};
      auto wire = Varint();
      if (!wire) return Fail(wire.error());
      type = static_cast<int>(*wire & 7);
    }
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

inline Error WrongWireType(int type, std::string_view field) {
  return errors::Errorf("proto: wrong wireType = {} for field {}", type, field);
}

inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline uint8_t* PutVarint(uint8_t* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<uint8_t>(v);
  return out;
}

inline uint8_t* PutBytes(uint8_t* out, uint8_t tag, std::string_view b) {
  *out++ = tag;
  out = PutVarint(out, b.size());
  std::memcpy(out, b.data(), b.size());
  return out + b.size();
}

// A tag byte and a double as fixed 64 bits, little-endian.
inline uint8_t* PutDouble(uint8_t* out, uint8_t tag, double v) {
  *out++ = tag;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) *out++ = static_cast<uint8_t>(bits >> (8 * i));
  return out;
}

// The length-delimited size of a field of n payload bytes with a one-byte tag.
inline size_t DelimitedSize(size_t n) { return 1 + VarintSize(n) + n; }

}  // namespace quorv::endpoints::signalfx::wire

#include "wire/decoder.h"

#include <bit>
#include <cstring>

namespace quorv::wire {
namespace {

// Reads a varint at pos: ten bytes at most, the lowest bit of a tenth byte being bit 63.
Error ReadVarint(std::span<const uint8_t> data, size_t& pos, const FileErrors& errs, uint64_t& v) {
  uint64_t x = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return errs.int_overflow;
    if (pos >= data.size()) return ErrUnexpectedEOF();
    uint8_t b = data[pos++];
    x |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  v = x;
  return {};
}

// pos + length with two's-complement wrap-around: a length near 2^63 gives a negative end, which is refused as
// an invalid length rather than as a short input.
int64_t WrappingAdd(size_t pos, uint64_t length) { return static_cast<int64_t>(static_cast<uint64_t>(pos) + length); }

}  // namespace

Result<int64_t> SkipField(std::span<const uint8_t> data, const FileErrors& errs) {
  size_t pos = 0;
  uint64_t depth = 0;  // open groups; counted rather than recursed into, so nesting costs no stack
  while (true) {
    uint64_t key = 0;
    if (Error e = ReadVarint(data, pos, errs, key)) return Fail(e);
    int wire_type = static_cast<int>(key & 7);
    switch (wire_type) {
      case kWireVarint: {
        uint64_t ignored = 0;
        if (Error e = ReadVarint(data, pos, errs, ignored)) return Fail(e);
        break;
      }
      case kWireFixed64: pos += 8; break;
      case kWireBytes: {
        uint64_t length = 0;
        if (Error e = ReadVarint(data, pos, errs, length)) return Fail(e);
        if (static_cast<int64_t>(length) < 0) return Fail(errs.invalid_length);
        int64_t end = WrappingAdd(pos, length);
        if (end < 0) return Fail(errs.invalid_length);
        pos = static_cast<size_t>(end);
        break;
      }
      case kWireStartGroup: ++depth; break;
      case kWireEndGroup:
        if (depth == 0) return static_cast<int64_t>(pos);
        --depth;
        break;
      case kWireFixed32: pos += 4; break;
      default: return Fail(errors::Plain(fmt::format("proto: illegal wireType {}", wire_type)));
    }
    if (depth == 0) return static_cast<int64_t>(pos);
    // Inside a group the next key must be there; a position past the end reads as a short input.
    if (pos > data.size()) return Fail(ErrUnexpectedEOF());
  }
}

Error Decoder::RawKey(int32_t& field, int& wire_type) {
  key_start_ = pos_;
  uint64_t key = 0;
  if (Error e = ReadVarint(data_, pos_, *errs_, key)) return e;
  wire_type = static_cast<int>(key & 7);
  // The field number is taken as a signed 32-bit number, so numbers from 2^31 on read as negative.
  field = static_cast<int32_t>(key >> 3);
  return {};
}

Error Decoder::Key(int32_t& field, int& wire_type) {
  if (Error e = RawKey(field, wire_type)) return e;
  if (wire_type == kWireEndGroup) {
    return errors::Plain(fmt::format("proto: {}: wiretype end group for non-group", message_));
  }
  if (field <= 0) {
    return errors::Plain(fmt::format("proto: {}: illegal tag {} (wire type {})", message_, field, wire_type));
  }
  return {};
}

Error Decoder::Varint(uint64_t& v) { return ReadVarint(data_, pos_, *errs_, v); }

Error Decoder::Fixed64(uint64_t& v) {
  if (remaining() < 8) return ErrUnexpectedEOF();
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 8;
  v = x;
  return {};
}

Error Decoder::Fixed32(uint32_t& v) {
  if (remaining() < 4) return ErrUnexpectedEOF();
  uint32_t x = 0;
  for (int i = 0; i < 4; ++i) x |= static_cast<uint32_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 4;
  v = x;
  return {};
}

Error Decoder::Double(double& v) {
  uint64_t bits = 0;
  if (Error e = Fixed64(bits)) return e;
  v = std::bit_cast<double>(bits);
  return {};
}

Error Decoder::Bytes(std::span<const uint8_t>& out) {
  uint64_t length = 0;
  if (Error e = Varint(length)) return e;
  if (static_cast<int64_t>(length) < 0) return errs_->invalid_length;
  int64_t end = WrappingAdd(pos_, length);
  if (end < 0) return errs_->invalid_length;
  if (static_cast<uint64_t>(end) > data_.size()) return ErrUnexpectedEOF();
  out = data_.subspan(pos_, static_cast<size_t>(length));
  pos_ = static_cast<size_t>(end);
  return {};
}

Error Decoder::Bytes(std::string& out) {
  std::span<const uint8_t> b;
  if (Error e = Bytes(b)) return e;
  out.assign(reinterpret_cast<const char*>(b.data()), b.size());
  return {};
}

Error Decoder::SkipField() {
  auto skipped = wire::SkipField(data_.subspan(key_start_), *errs_);
  if (!skipped) return skipped.error();
  int64_t end = WrappingAdd(key_start_, static_cast<uint64_t>(*skipped));
  if (*skipped < 0 || end < 0) return errs_->invalid_length;
  if (static_cast<uint64_t>(end) > data_.size()) return ErrUnexpectedEOF();
  pos_ = static_cast<size_t>(end);
  return {};
}

Error Decoder::WrongWireType(std::string_view member, int wire_type) const {
  return errors::Plain(fmt::format("proto: wrong wireType = {} for field {}", wire_type, member));
}

}  // namespace quorv::wire

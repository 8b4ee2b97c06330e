/*
 * Reads protobuf wire format from a buffer, turning malformed input into errors with fixed texts
 * or into the values that the schema file supplies. A message loop reads a key, then either calls
 * the typed reader for that member or skips the field. The typed readers check the wire type first
 * and then use the raw readers, which advance the one shared position. Skipping depends on the
 * key's start position, which is recorded as the key is read, so it must follow that key directly.
 */
#include "wire/decoder.h"

#include <bit>

namespace quorv::wire {
namespace {

// The buffer's varint, with the overflow reported as the schema file's own value.
Error ReadVarint(proto::Buffer& buf, const FileErrors& errs, uint64_t& v) {
  // A buffer error other than overflow is reported as unexpected EOF, and v is left untouched on
  // failure.
  auto r = buf.DecodeVarint();
  if (!r) return errors::Is(r.error(), proto::ErrOverflow()) ? errs.int_overflow : ErrUnexpectedEOF();
  v = *r;
  return {};
}

// pos + length with two's-complement wrap-around: a length near 2^63 gives a negative end, which is refused as
// an invalid length rather than as a short input.
int64_t WrappingAdd(int64_t pos, uint64_t length) { return static_cast<int64_t>(static_cast<uint64_t>(pos) + length); }

}  // namespace

// Walks keys until no group is open and returns the position reached. For 2B 08 01 2C the start
// key raises depth to 1, the varint field moves pos to 3, and the end key brings depth back to 0,
// giving 4.
Result<int64_t> SkipField(std::span<const uint8_t> data, const FileErrors& errs) {
  proto::Buffer buf = proto::NewBuffer(data);
  uint64_t depth = 0;  // open groups; counted rather than recursed into, so nesting costs no stack
  while (true) {
    uint64_t key = 0;
    if (Error e = ReadVarint(buf, errs, key)) return Fail(e);
    int64_t pos = buf.Index();
    const int wire_type = static_cast<int>(key & 7);
    switch (wire_type) {
      case kWireVarint: {
        uint64_t ignored = 0;
        if (Error e = ReadVarint(buf, errs, ignored)) return Fail(e);
        pos = buf.Index();
        break;
      }
      // Only pos moves here; the buffer itself stays just past the key until the Skip below.
      case kWireFixed64: pos += 8; break;
      case kWireBytes: {
        uint64_t length = 0;
        if (Error e = ReadVarint(buf, errs, length)) return Fail(e);
        if (static_cast<int64_t>(length) < 0) return Fail(errs.invalid_length);
        // With a one-byte key and the length 2^63 - 1, whose varint takes nine bytes, the index is
        // 10 and the sum wraps to a negative number.
        pos = WrappingAdd(buf.Index(), length);
        if (pos < 0) return Fail(errs.invalid_length);
        break;
      }
      case kWireStartGroup: ++depth; break;
      case kWireEndGroup:
        // An end key with no open group counts as a field of its own. Decoder::Key refuses such a
        // key before it gets here, but a map entry, which uses RawKey, can skip it.
        if (depth == 0) return pos;
        --depth;
        break;
      case kWireFixed32: pos += 4; break;
      default: return Fail(errors::Plain(fmt::format("proto: illegal wireType {}", wire_type)));
    }
    // The caller checks the end of a field at the top level; inside a group the next key must be there.
    if (depth == 0) return pos;
    if (!buf.Skip(pos - buf.Index())) return Fail(ErrUnexpectedEOF());
  }
}

// The wire type is read but not consulted: 08 01 61 has a varint key for field 1, yet gives the
// key "a". When a member occurs twice the last one wins, and a string whose field does not occur
// is not written to.
Error DecodeMapEntry(std::span<const uint8_t> entry, const FileErrors& errs, std::string_view name, std::string& key,
                     std::string& value) {
  Decoder d(entry, errs, name);
  while (d.More()) {
    int32_t field = 0;
    int wt = 0;
    if (Error e = d.RawKey(field, wt)) return e;
    Error e = field == 1 ? d.Bytes(key) : field == 2 ? d.Bytes(value) : d.SkipField();
    if (e) return e;
  }
  return {};
}

Error Decoder::RawKey(int32_t& field, int& wire_type) {
  // SkipField measures from here, so the position must be saved before the key is consumed.
  key_start_ = buf_.Index();
  uint64_t key = 0;
  if (Error e = ReadVarint(buf_, *errs_, key)) return e;
  wire_type = static_cast<int>(key & 7);
  // The field number is taken as a signed 32-bit number, so numbers from 2^31 on read as negative.
  field = static_cast<int32_t>(key >> 3);
  return {};
}

Error Decoder::Key(int32_t& field, int& wire_type) {
  if (Error e = RawKey(field, wire_type)) return e;
  // Tested before the field number, so the key byte 04 (field 0, wire type 4) gets the end group
  // text and not the illegal tag text.
  if (wire_type == kWireEndGroup) {
    return errors::Plain(fmt::format("proto: {}: wiretype end group for non-group", message_));
  }
  if (field <= 0) {
    return errors::Plain(fmt::format("proto: {}: illegal tag {} (wire type {})", message_, field, wire_type));
  }
  return {};
}

Error Decoder::Varint(uint64_t& v) { return ReadVarint(buf_, *errs_, v); }

Error Decoder::Fixed64(uint64_t& v) {
  auto r = buf_.DecodeFixed64();
  if (!r) return ErrUnexpectedEOF();
  v = *r;
  return {};
}

Error Decoder::Fixed32(uint32_t& v) {
  auto r = buf_.DecodeFixed32();
  if (!r) return ErrUnexpectedEOF();
  v = static_cast<uint32_t>(*r);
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
  // Taken before Skip moves the index, since the payload begins here. The view points into the
  // input and must not outlive it.
  const int64_t start = buf_.Index();
  if (WrappingAdd(start, length) < 0) return errs_->invalid_length;
  if (!buf_.Skip(static_cast<int64_t>(length))) return ErrUnexpectedEOF();
  out = buf_.Bytes().subspan(static_cast<size_t>(start), static_cast<size_t>(length));
  return {};
}

Error Decoder::Bytes(std::string& out) {
  std::span<const uint8_t> b;
  if (Error e = Bytes(b)) return e;
  out.assign(reinterpret_cast<const char*>(b.data()), b.size());
  return {};
}

Error Decoder::SkipField() {
  // The qualifier picks the free function over this member. It measures from the key again: for a
  // key at 4 and the field 1A 01 78 it returns 3, and with the index at 5 the Skip below moves 4 +
  // 3 - 5 = 2 bytes.
  auto skipped = wire::SkipField(buf_.Bytes().subspan(static_cast<size_t>(key_start_)), *errs_);
  if (!skipped) return skipped.error();
  if (*skipped < 0 || WrappingAdd(key_start_, static_cast<uint64_t>(*skipped)) < 0) return errs_->invalid_length;
  // Skip counts from the current position, which is just past the key.
  if (!buf_.Skip(key_start_ + *skipped - buf_.Index())) return ErrUnexpectedEOF();
  return {};
}

Error Decoder::FieldVarint(int wire_type, std::string_view member, uint64_t& v) {
  if (wire_type != kWireVarint) return WrongWireType(member, wire_type);
  return Varint(v);
}

Error Decoder::FieldInt64(int wire_type, std::string_view member, int64_t& v) {
  uint64_t x = 0;
  if (Error e = FieldVarint(wire_type, member, x)) return e;
  v = static_cast<int64_t>(x);
  return {};
}

Error Decoder::FieldBool(int wire_type, std::string_view member, bool& v) {
  uint64_t x = 0;
  if (Error e = FieldVarint(wire_type, member, x)) return e;
  // Values above 1 also read as true.
  v = x != 0;
  return {};
}

Error Decoder::FieldDouble(int wire_type, std::string_view member, double& v) {
  if (wire_type != kWireFixed64) return WrongWireType(member, wire_type);
  return Double(v);
}

Error Decoder::FieldFixed64(int wire_type, std::string_view member, uint64_t& v) {
  if (wire_type != kWireFixed64) return WrongWireType(member, wire_type);
  return Fixed64(v);
}

Error Decoder::FieldBytes(int wire_type, std::string_view member, std::string& v) {
  if (wire_type != kWireBytes) return WrongWireType(member, wire_type);
  return Bytes(v);
}

Error Decoder::WrongWireType(std::string_view member, int wire_type) const {
  return errors::Plain(fmt::format("proto: wrong wireType = {} for field {}", wire_type, member));
}

}  // namespace quorv::wire

/*
 * Implements the longer parts of the wire-format buffer: copying and moving, growth, packed runs,
 * and the readers beyond the inline one-byte varint. data_ points either at the buffer's own
 * storage or at borrowed bytes, and index_ never passes len_, which the readers rely on when they
 * compute len_ - index_ unsigned. Writers come to Grow when the bytes are borrowed or room runs
 * out. The varint and fixed-width readers move index_ only once a value is complete;
 * length-delimited reads and packed runs go through DecodeRawBytes, which can fail with the prefix
 * already consumed.
 */
#include "base/proto/buffer.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <limits>

namespace quorv::proto {

// The function-local static is built on the first call, so callers do not depend on the order in
// which globals are initialised; the language makes that first call thread-safe.
const Error& ErrUnexpectedEOF() {
  static const Error err = errors::Plain("unexpected EOF");
  return err;
}
const Error& ErrOverflow() {
  static const Error err = errors::Plain("integer overflow");
  return err;
}
const Error& ErrInvalidLengthMetrics() {
  static const Error err = errors::Plain("negative length found during unmarshaling");
  return err;
}
const Error& ErrUnexpectedEndOfGroupMetrics() {
  static const Error err = errors::Plain("unexpected end of group");
  return err;
}
const Error& ErrInvalidStringUTF8Bytes() {
  static const Error err = errors::Plain("invalid string not utf8 encoded");
  return err;
}

Buffer::Buffer(const Buffer& other) { *this = other; }

Buffer& Buffer::operator=(const Buffer& other) {
  if (this == &other) return *this;
  if (other.borrowed_) {
    // A reader's copy reads the same borrowed bytes.
    data_ = other.data_;
    // owned_ and cap_ keep this buffer's own storage, ready for a later write.
    len_ = other.len_;
    borrowed_ = true;
  } else {
    ResetEncode();
    Append(other.Bytes());
  }
  // Set last, because ResetEncode above zeroes index_.
  index_ = other.index_;
  return *this;
}

Buffer::Buffer(Buffer&& other) noexcept { *this = std::move(other); }

// Moving owned_ does not move the heap block, so data_ stays valid when taken over as it is. The
// source is left empty with capacity 0 and can be written again; this buffer's previous storage is
// freed, which ends views into it.
Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this == &other) return *this;
  owned_ = std::move(other.owned_);
  cap_ = std::exchange(other.cap_, 0);
  data_ = std::exchange(other.data_, nullptr);
  len_ = std::exchange(other.len_, 0);
  index_ = std::exchange(other.index_, 0);
  borrowed_ = std::exchange(other.borrowed_, false);
  return *this;
}

// Called when the bytes are borrowed or fewer than n are free; afterwards data_ is owned storage
// with room for n more. Borrowed bytes that fit are copied into the existing storage, otherwise a
// larger block is allocated.
void Buffer::Grow(size_t n) {
  if (n > std::numeric_limits<size_t>::max() - len_) std::abort();  // cannot be reached by any real message
  size_t need = len_ + n;
  if (borrowed_ && need <= cap_) {
    // Bring the borrowed bytes into our own storage before the first write.
    if (len_ > 0) std::memmove(owned_.get(), data_, len_);
    // memmove above, not memcpy: Reset may have been given a slice of this buffer's own storage,
    // and then the two ranges overlap.
    data_ = owned_.get();
    borrowed_ = false;
    return;
  }
  // Doubling keeps repeated small appends cheap. With len_ 60, cap_ 64 and n 10, need is 70 and
  // the new capacity 128; the first small write gets 64.
  size_t new_cap = std::max<size_t>({need, cap_ * 2, 64});
  auto fresh = std::make_unique_for_overwrite<uint8_t[]>(new_cap);
  // Copied before owned_ is replaced, since data_ may point into the block that the assignment
  // frees.
  if (len_ > 0) std::memcpy(fresh.get(), data_, len_);
  owned_ = std::move(fresh);
  cap_ = new_cap;
  data_ = owned_.get();
  borrowed_ = false;
}

// Validates before writing, so a refused string leaves no length prefix behind.
Result<void> Buffer::EncodeStringUTF8Bytes(std::span<const uint8_t> b) {
  if (!simdjson::validate_utf8(reinterpret_cast<const char*>(b.data()), b.size())) {
    return Fail(errors::Propagate(ErrInvalidStringUTF8Bytes()));
  }
  EncodeRawBytes(b);
  return {};
}

namespace {

// Seven payload bits per byte, rounded up: 300 has bit width 9, (9 + 6) / 7 = 2 bytes. The | 1
// gives zero a width of 1, as it still takes one byte.
size_t VarintSize(uint64_t x) { return (static_cast<size_t>(std::bit_width(x | 1)) + 6) / 7; }

}  // namespace

// Two passes, because the byte length goes before the values and depends on each one's size: {1,
// 0, 300} gives 1 + 1 + 2 = 4.
void Buffer::EncodePackedVarint(std::span<const uint64_t> values) {
  size_t n = 0;
  for (uint64_t v : values) n += VarintSize(v);
  EncodeVarint(n);
  EnsureWritable(n);
  for (uint64_t v : values) EncodeVarint(v);
}

void Buffer::EncodePackedZigzag64(std::span<const int64_t> values) {
  size_t n = 0;
  // Must be the same mapping as EncodeZigzag64, or the prefix would disagree with the bytes
  // written.
  for (int64_t v : values) n += VarintSize((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
  EncodeVarint(n);
  EnsureWritable(n);
  for (int64_t v : values) EncodeZigzag64(static_cast<uint64_t>(v));
}

void Buffer::EncodePackedFixed64(std::span<const uint64_t> values) {
  EncodeVarint(values.size() * 8);
  EnsureWritable(values.size() * 8);
  for (uint64_t v : values) EncodeFixed64(v);
}

void Buffer::EncodePackedDouble(std::span<const double> values) {
  EncodeVarint(values.size() * 8);
  EnsureWritable(values.size() * 8);
  for (double v : values) EncodeFixed64(std::bit_cast<uint64_t>(v));
}

// Seven bits per byte, lowest group first: 0x80 0x01 gives 0 | 1 << 7 = 128. index_ stays put on
// failure.
Result<uint64_t> Buffer::DecodeVarintMultiByte() {
  if (index_ >= len_) return Fail(ErrUnexpectedEOF());
  const uint8_t* p = data_ + index_;
  if (len_ - index_ >= 10) {
    // Ten bytes are there: no bound checks per byte.
    uint64_t x = 0;
    for (int i = 0; i < 9; ++i) {
      uint64_t b = p[i];
      x |= (b & 0x7f) << (7 * i);
      if (b < 0x80) {
        index_ += static_cast<size_t>(i) + 1;
        return x;
      }
    }
    // The tenth byte may only end the number; of its bits only the lowest fits a 64-bit value.
    if (p[9] >= 0x80) return Fail(errors::Propagate(ErrOverflow()));
    // Shifting by 63 leaves room for one bit, so a last byte of 0x7f counts the same as 0x01.
    x |= static_cast<uint64_t>(p[9] & 1) << 63;
    index_ += 10;
    return x;
  }
  uint64_t x = 0;
  // Fewer than ten bytes remain, so the largest shift is 56 and overflow cannot occur; running out
  // means the number was cut short.
  size_t left = len_ - index_;
  for (size_t i = 0; i < left; ++i) {
    uint64_t b = p[i];
    x |= (b & 0x7f) << (7 * i);
    if (b < 0x80) {
      index_ += i + 1;
      return x;
    }
  }
  return Fail(ErrUnexpectedEOF());
}

Result<uint64_t> Buffer::DecodeVarintSlow() {
  uint64_t x = 0;
  for (size_t i = 0, shift = 0; shift < 64; ++i, shift += 7) {
    if (index_ + i >= len_) return Fail(ErrUnexpectedEOF());
    uint64_t b = data_[index_ + i];
    // Tenth byte: the same rule as in the fast form, so both readers agree on overflow and dropped
    // bits.
    if (shift == 63) {
      if (b >= 0x80) return Fail(errors::Propagate(ErrOverflow()));
      b &= 1;
    }
    x |= (b & 0x7f) << shift;
    if (b < 0x80) {
      index_ += i + 1;
      return x;
    }
  }
  return Fail(errors::Propagate(ErrOverflow()));
}

Result<TagAndWireType> Buffer::DecodeTagAndWireType() {
  auto v = DecodeVarint();
  if (!v) return Fail(v.error());
  // The low three bits are the wire type, the rest the field number: 0x0a gives field 1, wire type
  // 2. Wire types 6 and 7 are passed on for the caller to judge.
  uint64_t field = *v >> 3;
  if (field > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return Fail(errors::Errorf("tag number out of range: {}", field));
  }
  return TagAndWireType{static_cast<int32_t>(field), static_cast<int8_t>(*v & 7)};
}

Result<uint64_t> Buffer::DecodeFixed64() {
  if (len_ - index_ < 8) return Fail(ErrUnexpectedEOF());
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x |= static_cast<uint64_t>(data_[index_ + i]) << (8 * i);
  index_ += 8;
  return x;
}

Result<uint64_t> Buffer::DecodeFixed32() {
  if (len_ - index_ < 4) return Fail(ErrUnexpectedEOF());
  uint32_t x = 0;
  for (int i = 0; i < 4; ++i) x |= static_cast<uint32_t>(data_[index_ + i]) << (8 * i);
  index_ += 4;
  return x;
}

Result<uint64_t> Buffer::DecodeZigzag64() {
  auto n = DecodeVarint();
  if (!n) return n;
  // The low bit is the sign: 0 - 1 is all ones and inverts the shifted value, so 1 becomes -1 and
  // 3 becomes -2, while 2 becomes 1.
  return (*n >> 1) ^ (0 - (*n & 1));
}

Result<uint64_t> Buffer::DecodeZigzag32() {
  auto n = DecodeVarint();
  if (!n) return n;
  // Bits above the low 32 are dropped before the sign is undone, matching EncodeZigzag32.
  uint32_t low = static_cast<uint32_t>(*n);
  return static_cast<uint64_t>((low >> 1) ^ (0u - (low & 1)));
}

Result<std::span<const uint8_t>> Buffer::DecodeRawBytes() {
  auto n = DecodeVarint();
  if (!n) return Fail(errors::Propagate(n.error()));
  int64_t length = static_cast<int64_t>(*n);
  // Tested apart from the bounds check so that a length with the top bit set gets its own message.
  if (length < 0) return Fail(errors::Errorf("proto: bad byte length {}", length));
  // Checked against what remains before anything is taken.
  if (*n > len_ - index_) return Fail(ErrUnexpectedEOF());
  std::span<const uint8_t> out(data_ + index_, static_cast<size_t>(*n));
  index_ += static_cast<size_t>(*n);
  return out;
}

Result<std::vector<uint8_t>> Buffer::DecodeRawBytesAlloc() {
  auto b = DecodeRawBytes();
  if (!b) return Fail(b.error());
  return std::vector<uint8_t>(b->begin(), b->end());
}

// Walks keys and payloads with p alone and returns the distance from start. At depth 0 one field
// suffices; a start-group key keeps the walk going until its nesting closes.
Result<int64_t> Buffer::DecodeUnknown(int64_t start) {
  if (start < 0 || static_cast<uint64_t>(start) > len_) return Fail(ErrUnexpectedEOF());
  index_ = static_cast<size_t>(start);
  const uint64_t end = len_;
  uint64_t p = static_cast<uint64_t>(start);
  int depth = 0;
  // Reads one varint at p, bounded by the end of the bytes.
  auto read_varint = [&](uint64_t& out) -> Error {
    out = 0;
    for (int shift = 0;; shift += 7) {
      // Ten bytes is the limit, at shifts 0 to 63; an eleventh is refused even if the input ends
      // there.
      if (shift >= 70) return errors::Propagate(ErrOverflow());
      if (p >= end) return ErrUnexpectedEOF();
      uint8_t b = data_[p++];
      if (shift < 64) out |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return {};
    }
  };
  while (p < end) {
    uint64_t key = 0;
    if (Error err = read_varint(key)) return Fail(err);
    int wire_type = static_cast<int>(key & 7);
    switch (wire_type) {
      case 0: {
        uint64_t ignored = 0;
        if (Error err = read_varint(ignored)) return Fail(err);
        break;
      }
      // Not compared with end here: at depth 0 the excess shows in the returned length, and inside
      // a group the loop stops and reports EOF.
      case 1: p += 8; break;
      case 2: {
        uint64_t length = 0;
        if (Error err = read_varint(length)) return Fail(err);
        if (static_cast<int64_t>(length) < 0) return Fail(errors::Propagate(ErrInvalidLengthMetrics()));
        p += length;  // both below 2^63: no wrap in 64 bits
        break;
      }
      case 3: ++depth; break;
      case 4:
        if (depth == 0) return Fail(errors::Propagate(ErrUnexpectedEndOfGroupMetrics()));
        --depth;
        break;
      case 5: p += 4; break;
      default: return Fail(errors::Errorf("illegal wire type {}", wire_type));
    }
    if (p - static_cast<uint64_t>(start) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(errors::Propagate(ErrInvalidLengthMetrics()));
    }
    if (depth == 0) return static_cast<int64_t>(p - static_cast<uint64_t>(start));
  }
  // Reached when start is at the end or when a group is still open.
  return Fail(ErrUnexpectedEOF());
}

Result<std::span<const uint8_t>> Buffer::DecodePackedRun() { return DecodeRawBytes(); }

Result<void> Buffer::DecodePackedVarint(std::vector<uint64_t>& out) {
  auto run = DecodePackedRun();
  if (!run) return Fail(run.error());
  // A separate reader over just the run makes its end the EOF, so a value cannot borrow bytes from
  // the next field. Values decoded before a failure stay in out.
  Buffer in = NewBuffer(*run);
  while (!in.Eof()) {
    auto v = in.DecodeVarint();
    if (!v) return Fail(v.error());
    out.push_back(*v);
  }
  return {};
}

Result<void> Buffer::DecodePackedZigzag64(std::vector<int64_t>& out) {
  auto run = DecodePackedRun();
  if (!run) return Fail(run.error());
  Buffer in = NewBuffer(*run);
  while (!in.Eof()) {
    auto v = in.DecodeZigzag64();
    if (!v) return Fail(v.error());
    out.push_back(static_cast<int64_t>(*v));
  }
  return {};
}

namespace {

// Checks the size first, so a misfit run appends nothing. Bytes are joined lowest first whatever
// the host's byte order, then the 64 bits are reinterpreted as T.
template <class T>
Result<void> DecodeFixedRun(std::span<const uint8_t> run, std::vector<T>& out) {
  if (run.size() % 8 != 0) return Fail(ErrUnexpectedEOF());
  // The run lies within the input, so its size bounds what is reserved.
  out.reserve(out.size() + run.size() / 8);
  for (size_t i = 0; i < run.size(); i += 8) {
    uint64_t x = 0;
    for (int j = 0; j < 8; ++j) x |= static_cast<uint64_t>(run[i + j]) << (8 * j);
    out.push_back(std::bit_cast<T>(x));
  }
  return {};
}

}  // namespace

Result<void> Buffer::DecodePackedFixed64(std::vector<uint64_t>& out) {
  auto run = DecodePackedRun();
  if (!run) return Fail(run.error());
  return DecodeFixedRun(*run, out);
}

Result<void> Buffer::DecodePackedDouble(std::vector<double>& out) {
  auto run = DecodePackedRun();
  if (!run) return Fail(run.error());
  return DecodeFixedRun(*run, out);
}

}  // namespace quorv::proto

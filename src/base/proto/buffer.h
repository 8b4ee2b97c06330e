#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

// Hand-written Protocol Buffers wire format: the writers and readers that the series encoders and the exposition
// parser use instead of message objects, so that hot paths neither build messages nor allocate per field.
namespace quorv::proto {

// Wire types of the Protocol Buffers encoding.
inline constexpr int8_t kWireVarint = 0;
inline constexpr int8_t kWireFixed64 = 1;
inline constexpr int8_t kWireBytes = 2;
inline constexpr int8_t kWireStartGroup = 3;
inline constexpr int8_t kWireEndGroup = 4;
inline constexpr int8_t kWireFixed32 = 5;

// The bound on one write-request body with which the series writers work (768 KiB).
inline constexpr size_t MaxWriteRequestMessage = 786432;

// Fixed errors of the readers and writers. Each is one shared value, so errors::Is finds it behind any wrapping.
const Error& ErrUnexpectedEOF();                // "unexpected EOF"
const Error& ErrOverflow();                     // "integer overflow"
const Error& ErrInvalidLengthMetrics();         // "negative length found during unmarshaling"
const Error& ErrUnexpectedEndOfGroupMetrics();  // "unexpected end of group"
const Error& ErrInvalidStringUTF8Bytes();       // "invalid string not utf8 encoded"

// A decoded key.
struct TagAndWireType {
  int32_t field_number = 0;
  int8_t wire_type = 0;
};

// A growable byte array with a read position.
//
// A writer owns its bytes: it is emptied with ResetEncode before each message and keeps its capacity, so a warm
// writer never allocates. A reader is pointed at bytes owned by someone else with Reset (no copy) and reads them
// field by field; views it returns share those bytes and live as long as they do. Writing to a buffer that is
// reading borrowed bytes first copies them into its own storage, so borrowed bytes are never written.
//
// Not safe for concurrent use: one task at a time.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer& other);
  Buffer& operator=(const Buffer& other);
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer() = default;

  // ---- writing ----

  void EncodeVarint(uint64_t x) {
    EnsureWritable(10);
    uint8_t* p = data_ + len_;
    while (x >= 0x80) {
      *p++ = static_cast<uint8_t>(x) | 0x80;
      x >>= 7;
    }
    *p++ = static_cast<uint8_t>(x);
    len_ = static_cast<size_t>(p - data_);
  }
  // The key of a field: the field number shifted left by 3, OR the wire type, both widened with their sign.
  void EncodeTagAndWireType(int32_t field_number, int8_t wire_type) {
    EncodeVarint((static_cast<uint64_t>(static_cast<int64_t>(field_number)) << 3) |
                 static_cast<uint64_t>(static_cast<int64_t>(wire_type)));
  }
  // x taken as signed 64-bit: 0 -> 0, -1 -> 1, 1 -> 2, -2 -> 3.
  void EncodeZigzag64(uint64_t x) { EncodeVarint((x << 1) ^ static_cast<uint64_t>(static_cast<int64_t>(x) >> 63)); }
  // Only the low 32 bits of x count, taken as signed 32-bit; at most 5 bytes.
  void EncodeZigzag32(uint64_t x) {
    uint32_t v = static_cast<uint32_t>(x);
    EncodeVarint(static_cast<uint32_t>((v << 1) ^ static_cast<uint32_t>(static_cast<int32_t>(v) >> 31)));
  }
  void EncodeFixed64(uint64_t x) {
    EnsureWritable(8);
    for (int i = 0; i < 8; ++i) data_[len_ + i] = static_cast<uint8_t>(x >> (8 * i));
    len_ += 8;
  }
  void EncodeFixed32(uint32_t x) {
    EnsureWritable(4);
    for (int i = 0; i < 4; ++i) data_[len_ + i] = static_cast<uint8_t>(x >> (8 * i));
    len_ += 4;
  }
  // The varint of the length, then the bytes.
  void EncodeRawBytes(std::span<const uint8_t> b) {
    EncodeVarint(b.size());
    Append(b);
  }
  void EncodeRawBytes(std::string_view b) { EncodeRawBytes(AsBytes(b)); }
  // As EncodeRawBytes when b is valid UTF-8; otherwise appends nothing and fails.
  Result<void> EncodeStringUTF8Bytes(std::span<const uint8_t> b);
  Result<void> EncodeStringUTF8Bytes(std::string_view b) { return EncodeStringUTF8Bytes(AsBytes(b)); }

  // Packed runs of repeated scalars: the varint of the run's byte length, then the values back to back. The key is
  // the caller's. An empty run is still written (length 0); callers that skip empty fields test first.
  void EncodePackedVarint(std::span<const uint64_t> values);
  void EncodePackedZigzag64(std::span<const int64_t> values);
  void EncodePackedFixed64(std::span<const uint64_t> values);
  void EncodePackedDouble(std::span<const double> values);

  // The other buffer's written bytes, unchanged.
  void AppendBuffer(const Buffer& other) { Append(other.Bytes()); }
  // Raw bytes with no prefix.
  void Append(std::span<const uint8_t> b) {
    if (b.empty()) return;
    EnsureWritable(b.size());
    CopyBytes(data_ + len_, b.data(), b.size());
    len_ += b.size();
  }
  void Append(std::string_view b) { Append(AsBytes(b)); }
  void AppendByte(uint8_t b) {
    EnsureWritable(1);
    data_[len_++] = b;
  }
  // Room for n more bytes, counted as written: the caller puts all n of them at the returned place before the
  // buffer is used again.
  uint8_t* AppendUninitialized(size_t n) {
    EnsureWritable(n);
    uint8_t* at = data_ + len_;
    len_ += n;
    return at;
  }

  // Empties the written bytes and keeps the capacity; a buffer that was reading borrowed bytes goes back to its own
  // storage.
  void ResetEncode() {
    if (!owns()) data_ = owned_.get();
    len_ = 0;
    index_ = 0;
  }
  // Makes sure at least n bytes can be appended without another allocation.
  void Reserve(size_t n) { EnsureWritable(n); }

  // The written (or borrowed) bytes: a view, no copy, valid until the next write or Reset.
  std::span<const uint8_t> Bytes() const { return {data_, len_}; }
  std::string_view View() const { return {reinterpret_cast<const char*>(data_), len_}; }
  size_t Len() const { return len_; }
  // Capacity of the buffer's own storage.
  size_t Cap() const { return cap_; }

  // ---- reading ----

  Result<uint64_t> DecodeVarint() {
    if (index_ < len_ && data_[index_] < 0x80) return data_[index_++];
    return DecodeVarintMultiByte();
  }
  // The plain loop; same results as DecodeVarint.
  Result<uint64_t> DecodeVarintSlow();
  // Field number above 2,147,483,647: "tag number out of range: %d". Field number 0 is returned as it is.
  Result<TagAndWireType> DecodeTagAndWireType();
  Result<uint64_t> DecodeFixed64();
  // The 32-bit value, widened.
  Result<uint64_t> DecodeFixed32();
  // The signed value, in 64 bits.
  Result<uint64_t> DecodeZigzag64();
  // The signed 32-bit value, widened without sign (-1 comes back as 4,294,967,295).
  Result<uint64_t> DecodeZigzag32();
  // A varint length, then that many bytes, as a view of the buffer's bytes. A negative length fails with
  // "proto: bad byte length %d"; a length past the end with unexpected EOF, leaving the index after the prefix.
  Result<std::span<const uint8_t>> DecodeRawBytes();
  // The same, copied into a new array: the result outlives the input.
  Result<std::vector<uint8_t>> DecodeRawBytesAlloc();

  // Measures one whole field (key included) of any wire type that begins at start, and sets the index to start.
  // The length may run past the end for a truncated fixed-width or length-delimited field: Skip refuses it.
  Result<int64_t> DecodeUnknown(int64_t start);

  // Packed runs (after the key): the run's length is read and checked against the bytes that remain, and the values
  // are read strictly inside the run. A value that crosses the run's end, or a run of fixed-width values whose length
  // is not a whole number of values, fails with unexpected EOF. Values are appended to out.
  Result<void> DecodePackedVarint(std::vector<uint64_t>& out);
  Result<void> DecodePackedZigzag64(std::vector<int64_t>& out);
  Result<void> DecodePackedFixed64(std::vector<uint64_t>& out);
  Result<void> DecodePackedDouble(std::vector<double>& out);

  // ---- position ----

  // Reads these bytes from the start. They are borrowed, not copied: they must outlive the reads and every view.
  void Reset(std::span<const uint8_t> b) {
    data_ = const_cast<uint8_t*>(b.data());  // never written: owns() is false until the next write copies them
    len_ = b.size();
    index_ = 0;
    borrowed_ = data_ == nullptr || data_ != owned_.get();
  }
  void Reset(std::string_view b) { Reset(AsBytes(b)); }
  // True when the index is at or past the end (EOF itself is a C macro).
  bool Eof() const { return index_ >= len_; }
  int64_t Index() const { return static_cast<int64_t>(index_); }
  int64_t DecodeOffset() const { return static_cast<int64_t>(index_); }
  // Moves the index forward by count when that stays within the bytes; otherwise leaves it and returns false.
  bool Skip(int64_t count) {
    if (count < 0 || static_cast<uint64_t>(count) > len_ - index_) return false;
    index_ += static_cast<size_t>(count);
    return true;
  }

  static std::span<const uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  // memcpy for n > 0, inline up to 32 bytes: the series writers append many label messages of a few dozen bytes,
  // where the call into the library costs more than the copy.
  static void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
    struct Bytes16 {
      uint64_t lo, hi;
    };
    if (n > 32) {
      std::memcpy(dst, src, n);
    } else if (n >= 16) {
      CopyOverlapping<Bytes16>(dst, src, n);
    } else if (n >= 8) {
      CopyOverlapping<uint64_t>(dst, src, n);
    } else if (n >= 4) {
      CopyOverlapping<uint32_t>(dst, src, n);
    } else {
      dst[0] = src[0];
      dst[n / 2] = src[n / 2];
      dst[n - 1] = src[n - 1];
    }
  }
  // n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as a first and a last word that overlap in the middle.
  template <typename Word>
  static void CopyOverlapping(uint8_t* dst, const uint8_t* src, size_t n) {
    Word head, tail;
    std::memcpy(&head, src, sizeof(Word));
    std::memcpy(&tail, src + n - sizeof(Word), sizeof(Word));
    std::memcpy(dst, &head, sizeof(Word));
    std::memcpy(dst + n - sizeof(Word), &tail, sizeof(Word));
  }

 private:
  bool owns() const { return !borrowed_; }
  void EnsureWritable(size_t n) {
    if (borrowed_ || cap_ - len_ < n) Grow(n);
  }
  void Grow(size_t n);
  Result<uint64_t> DecodeVarintMultiByte();
  Result<std::span<const uint8_t>> DecodePackedRun();

  std::unique_ptr<uint8_t[]> owned_;
  size_t cap_ = 0;           // capacity of owned_
  uint8_t* data_ = nullptr;  // owned_ or borrowed bytes
  size_t len_ = 0;
  size_t index_ = 0;
  bool borrowed_ = false;
};

// A buffer over these bytes, read from the start (borrowed, not copied).
inline Buffer NewBuffer(std::span<const uint8_t> b) {
  Buffer buf;
  buf.Reset(b);
  return buf;
}
inline Buffer NewBuffer(std::string_view b) { return NewBuffer(Buffer::AsBytes(b)); }
// An empty writer with this much capacity reserved.
inline Buffer NewBufferWithCapacity(size_t capacity) {
  Buffer buf;
  buf.Reserve(capacity);
  return buf;
}

}  // namespace quorv::proto

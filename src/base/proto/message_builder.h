#pragma once

#include <absl/functional/function_ref.h>

#include <cstdint>
#include <span>
#include <vector>

#include "base/errors/error.h"
#include "base/proto/buffer.h"

namespace quorv::proto {

// Collects length-delimited messages as occurrences of one field in one byte array and hands out runs of consecutive
// occurrences whose total size stays within a bound. Each run is by itself a valid body of the enclosing message
// (a write request and its series).
//
// Offsets are 32-bit to keep one message's bookkeeping at 8 bytes, so a builder holds less than 4 GiB; an add that
// would pass that fails and records nothing. Not safe for concurrent use.
class RepeatedMessageBuilder {
 public:
  explicit RepeatedMessageBuilder(int32_t field_number) : field_number_(field_number) {}

  // Appends key (field number, wire type 2), length and bytes, and records where the occurrence begins and ends.
  Result<void> AddMessage(std::span<const uint8_t> message);
  Result<void> AddMessage(std::string_view message) { return AddMessage(Buffer::AsBytes(message)); }
  // The same for a message whose size is known before its bytes: key and length, then write(uint8_t* at) puts all
  // n bytes in place, so that they are written once, straight into the builder.
  template <class Write>
  Result<void> AddMessageInPlace(size_t n, Write&& write) {
    const uint64_t start = buffer_.Len();
    if (start + n + 20 > kMaxSize) return Fail(ErrFull(start + n));
    buffer_.EncodeTagAndWireType(field_number_, kWireBytes);
    buffer_.EncodeVarint(n);
    write(buffer_.AppendUninitialized(n));
    payloads_.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(buffer_.Len())});
    return {};
  }
  // Appends the other builder's bytes unchanged (its keys stay as written) and its views, shifted.
  Result<void> AddBuffer(const RepeatedMessageBuilder& other);

  // Calls fn(number of messages, bytes) per batch, in order. A batch starts with the first remaining message (even
  // when that one alone is larger than batch_size) and takes the following ones while the batch's span stays within
  // batch_size. The bytes are a view into the builder: a callback that sends on another task copies them first.
  void ForEachBatch(uint32_t batch_size, absl::FunctionRef<void(int, std::span<const uint8_t>)> fn) const;

  // Empties the builder; capacities and field number stay.
  void Reset() {
    buffer_.ResetEncode();
    payloads_.clear();
  }
  void SetFieldNumber(int32_t field_number) { field_number_ = field_number; }
  int NumMessages() const { return static_cast<int>(payloads_.size()); }
  size_t Size() const { return buffer_.Len(); }
  // Bytes the builder's buffer holds room for.
  size_t Capacity() const { return buffer_.Cap(); }
  std::span<const uint8_t> RawBytes() const { return buffer_.Bytes(); }

 private:
  static constexpr uint64_t kMaxSize = UINT32_MAX;
  static Error ErrFull(uint64_t size);

  struct BufView {
    uint32_t start;
    uint32_t end;
  };

  Buffer buffer_;
  std::vector<BufView> payloads_;
  int32_t field_number_;
};

inline RepeatedMessageBuilder NewRepeatedMessageBuilder(int32_t field_number) {
  return RepeatedMessageBuilder(field_number);
}

}  // namespace quorv::proto

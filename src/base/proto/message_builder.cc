/*
 * Packs encoded messages back to back into one byte array and keeps a list of start and end
 * offsets beside it. The size limit is checked before either is touched, so a refused add leaves
 * the two in step. Since occurrences leave no gaps, a batch is cut as one span from its first
 * start to its last end, without copying.
 */
#include "base/proto/message_builder.h"

namespace quorv::proto {

Error RepeatedMessageBuilder::ErrFull(uint64_t size) {
  return errors::Errorf("repeated message builder would hold {} bytes, above its limit of {}", size, kMaxSize);
}

Result<void> RepeatedMessageBuilder::AddMessage(std::span<const uint8_t> message) {
  uint64_t start = buffer_.Len();
  // Key and length take at most 20 bytes.
  if (start + message.size() + 20 > kMaxSize) return Fail(ErrFull(start + message.size()));
  buffer_.EncodeTagAndWireType(field_number_, kWireBytes);
  buffer_.EncodeRawBytes(message);
  // The check above keeps the end within 32 bits, so neither cast truncates.
  payloads_.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(buffer_.Len())});
  return {};
}

Result<void> RepeatedMessageBuilder::AddBuffer(const RepeatedMessageBuilder& other) {
  uint64_t shift = buffer_.Len();
  // The other builder's bytes already include their keys and lengths, so no allowance is added.
  if (shift + other.buffer_.Len() > kMaxSize) return Fail(ErrFull(shift + other.buffer_.Len()));
  buffer_.AppendBuffer(other.buffer_);
  payloads_.reserve(payloads_.size() + other.payloads_.size());
  for (const BufView& v : other.payloads_) {
    payloads_.push_back({static_cast<uint32_t>(v.start + shift), static_cast<uint32_t>(v.end + shift)});
  }
  return {};
}

void RepeatedMessageBuilder::ForEachBatch(uint32_t batch_size,
                                          absl::FunctionRef<void(int, std::span<const uint8_t>)> fn) const {
  std::span<const uint8_t> bytes = buffer_.Bytes();
  size_t i = 0;
  while (i < payloads_.size()) {
    uint32_t first = payloads_[i].start;
    // Starting past i takes the first message unconditionally, so an oversized one cannot stall
    // the loop. With 300-byte messages and a bound of 600, the second end gives 600 and fits; the
    // third gives 900 and opens a new batch.
    size_t j = i + 1;
    while (j < payloads_.size() && payloads_[j].end - first <= batch_size) ++j;
    uint32_t last = payloads_[j - 1].end;
    fn(static_cast<int>(j - i), bytes.subspan(first, last - first));
    i = j;
  }
}

}  // namespace quorv::proto

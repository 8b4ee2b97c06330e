#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/checked/bytes.h"
#include "base/errors/error.h"
#include "base/ident/types.h"
#include "base/pool/object_pool.h"
#include "base/serialize/limits.h"
#include "base/serialize/owned_pool.h"

namespace quorv::serialize {

inline constexpr int defaultInitialCapacity = 1024;

// Options of the tag encoder: an immutable value.
class TagEncoderOptions {
 public:
  int InitialCapacity() const { return initial_capacity_; }
  TagEncoderOptions SetInitialCapacity(int v) const {
    TagEncoderOptions o = *this;
    o.initial_capacity_ = v;
    return o;
  }
  const serialize::TagSerializationLimits& TagSerializationLimits() const { return limits_; }
  TagEncoderOptions SetTagSerializationLimits(const serialize::TagSerializationLimits& v) const {
    TagEncoderOptions o = *this;
    o.limits_ = v;
    return o;
  }

 private:
  int initial_capacity_ = defaultInitialCapacity;
  serialize::TagSerializationLimits limits_;
};

inline TagEncoderOptions NewTagEncoderOptions() { return TagEncoderOptions(); }

class TagEncoderPool;

// Writes a tag list as one record into a reusable buffer. Used by one task at a time.
class TagEncoder {
 public:
  explicit TagEncoder(TagEncoderOptions opts, TagEncoderPool* pool = nullptr);

  // Fails while the last result is still held (until Reset). The iterator is rewound on every way out.
  Result<void> Encode(ident::TagIterator& it);
  // The record of the last successful Encode while it is held (it carries the encoder's reference).
  std::pair<checked::Bytes*, bool> Data();
  // Lets go of the result, keeping the buffer's capacity.
  void Reset();
  // Resets and returns the encoder to its pool, if any.
  void Finalize();

 private:
  void PutUint16(uint16_t v) {
    static_buffer_[0] = static_cast<uint8_t>(v);
    static_buffer_[1] = static_cast<uint8_t>(v >> 8);
    buf_.insert(buf_.end(), static_buffer_, static_buffer_ + 2);
  }
  Result<void> EncodeLiteral(std::span<const uint8_t> b);

  std::vector<uint8_t> buf_;
  std::unique_ptr<checked::Bytes> checked_bytes_;
  uint8_t static_buffer_[2] = {0, 0};
  TagEncoderOptions opts_;
  TagEncoderPool* pool_;
};

// A pool of encoders; must outlive every encoder it hands out.
class TagEncoderPool : public OwnedPool<TagEncoder, TagEncoderOptions, TagEncoderPool> {
 public:
  using OwnedPool::OwnedPool;
};

inline std::unique_ptr<TagEncoderPool> NewTagEncoderPool(
    TagEncoderOptions opts, const std::optional<pool::ObjectPoolOptions>& pool_opts = std::nullopt) {
  return std::make_unique<TagEncoderPool>(opts, pool_opts);
}

}  // namespace quorv::serialize

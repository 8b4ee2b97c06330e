#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/checked/bytes.h"
#include "base/checked/wrapper_pool.h"
#include "base/errors/error.h"
#include "base/ident/types.h"
#include "base/pool/object_pool.h"
#include "base/serialize/limits.h"
#include "base/serialize/owned_pool.h"

namespace quorv::serialize {

inline constexpr int defaultCheckBytesWrapperPoolSize = 16384;
inline constexpr double defaultCheckBytesWrapperPoolLowWatermark = 0.7;
inline constexpr double defaultCheckBytesWrapperPoolHighWatermark = 1.0;

// What configures the decoder's wrapper pool; each value is optional.
struct TagDecoderOptionsConfig {
  std::optional<int> CheckBytesWrapperPoolSize;
  std::optional<double> CheckBytesWrapperPoolLowWatermark;
  std::optional<double> CheckBytesWrapperPoolHighWatermark;

  int CheckBytesWrapperPoolSizeOrDefault() const {
    return CheckBytesWrapperPoolSize.value_or(defaultCheckBytesWrapperPoolSize);
  }
  double CheckBytesWrapperPoolLowWatermarkOrDefault() const {
    return CheckBytesWrapperPoolLowWatermark.value_or(defaultCheckBytesWrapperPoolLowWatermark);
  }
  double CheckBytesWrapperPoolHighWatermarkOrDefault() const {
    return CheckBytesWrapperPoolHighWatermark.value_or(defaultCheckBytesWrapperPoolHighWatermark);
  }
};

// Options of the tag decoder: an immutable value.
class TagDecoderOptions {
 public:
  const std::shared_ptr<checked::CheckedBytesWrapperPool>& CheckedBytesWrapperPool() const { return wrapper_pool_; }
  TagDecoderOptions SetCheckedBytesWrapperPool(std::shared_ptr<checked::CheckedBytesWrapperPool> v) const {
    TagDecoderOptions o = *this;
    o.wrapper_pool_ = std::move(v);
    return o;
  }
  const serialize::TagSerializationLimits& TagSerializationLimits() const { return limits_; }
  TagDecoderOptions SetTagSerializationLimits(const serialize::TagSerializationLimits& v) const {
    TagDecoderOptions o = *this;
    o.limits_ = v;
    return o;
  }

 private:
  std::shared_ptr<checked::CheckedBytesWrapperPool> wrapper_pool_;
  serialize::TagSerializationLimits limits_;
};

// A wrapper pool of the configured size (fixed and filled now; a size of -1 makes it dynamic), initialised at once,
// and the default limits.
TagDecoderOptions NewTagDecoderOptions(const TagDecoderOptionsConfig& cfg = {});

class TagDecoderPool;

// Reads a tag record as a tag iterator without copying: names and values are views into the record, lent out
// through two pooled wrappers that hold one reference on the record each. Every length is checked against the bytes
// left before it is used, and the tag count is never trusted for an allocation. Used by one task at a time.
class TagDecoder final : public ident::TagIterator {
 public:
  explicit TagDecoder(TagDecoderOptions opts, TagDecoderPool* pool = nullptr);
  ~TagDecoder() override;
  TagDecoder(const TagDecoder&) = delete;
  TagDecoder& operator=(const TagDecoder&) = delete;

  // Points the decoder at a record (none: nothing). The decoder takes a reference on it and releases the previous
  // one, finalising that when no reference is left.
  void Reset(checked::Bytes* record);

  void Close() override;
  ident::Tag Current() const override { return current_; }
  int CurrentIndex() const override { return length_ - remaining_; }
  ident::TagIterator* Duplicate() override;
  Error Err() const override { return err_; }
  int Len() const override { return length_; }
  bool Next() override;
  int Remaining() const override { return remaining_; }
  void Rewind() override;

 private:
  void ReleaseCurrent();
  Result<uint16_t> DecodeUInt16();
  Result<std::span<const uint8_t>> DecodeLiteral();
  void Lend(checked::Bytes* wrapper, std::span<const uint8_t> b);

  checked::Bytes* checked_data_ = nullptr;
  std::span<const uint8_t> data_;
  int next_calls_ = 0;
  int length_ = 0;
  int remaining_ = 0;
  Error err_;
  ident::Tag current_;
  checked::Bytes* current_tag_name_ = nullptr;
  checked::Bytes* current_tag_value_ = nullptr;
  bool name_lent_ = false;
  bool value_lent_ = false;
  std::unique_ptr<ident::ID> name_id_;
  std::unique_ptr<ident::ID> value_id_;
  TagDecoderOptions opts_;
  TagDecoderPool* pool_;
  bool delete_on_close_ = false;
};

// A pool of decoders; must outlive every decoder it hands out.
class TagDecoderPool : public OwnedPool<TagDecoder, TagDecoderOptions, TagDecoderPool> {
 public:
  using OwnedPool::OwnedPool;
};

inline std::unique_ptr<TagDecoderPool> NewTagDecoderPool(
    TagDecoderOptions opts, const std::optional<pool::ObjectPoolOptions>& pool_opts = std::nullopt) {
  return std::make_unique<TagDecoderPool>(std::move(opts), pool_opts);
}

}  // namespace quorv::serialize

#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/errors/error.h"
#include "base/proto/buffer.h"

// The well-known Duration and Timestamp messages as the hand-written codecs carry them: seconds (int64, field 1)
// and nanoseconds (int32, field 2), each written only when not zero.
namespace quorv::wire {

struct Duration {
  int64_t seconds = 0;
  int32_t nanos = 0;

  size_t Size() const;
  size_t MarshalTo(proto::Buffer& out) const;
  // Merges into this value: the fields that occur replace the members.
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const Duration&) const = default;
};

struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;

  size_t Size() const;
  size_t MarshalTo(proto::Buffer& out) const;
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const Timestamp&) const = default;
};

}  // namespace quorv::wire

#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/errors/error.h"
#include "base/proto/buffer.h"
#include "wire/file_errors.h"

// The well-known Duration and Timestamp messages as the hand-written codecs carry them: seconds (int64, field 1)
// and nanoseconds (int32, field 2), each written only when not zero.
namespace quorv::wire {

template <class Kind>
struct SecondsAndNanos {
  int64_t seconds = 0;
  int32_t nanos = 0;

  size_t Size() const;
  size_t MarshalTo(proto::Buffer& out) const;
  // Merges into this value: the fields that occur replace the members.
  Error Unmarshal(std::span<const uint8_t> data);
  bool operator==(const SecondsAndNanos&) const = default;
};

struct DurationKind {
  static constexpr std::string_view kFile = kDurationFile;
  static constexpr std::string_view kMessage = "Duration";
};
struct TimestampKind {
  static constexpr std::string_view kFile = kTimestampFile;
  static constexpr std::string_view kMessage = "Timestamp";
};

using Duration = SecondsAndNanos<DurationKind>;
using Timestamp = SecondsAndNanos<TimestampKind>;

extern template struct SecondsAndNanos<DurationKind>;
extern template struct SecondsAndNanos<TimestampKind>;

}  // namespace quorv::wire

#include "wire/well_known.h"

#include "wire/decoder.h"
#include "wire/encoder.h"

namespace quorv::wire {
namespace {

size_t SecondsNanosSize(int64_t seconds, int32_t nanos) {
  size_t n = 0;
  if (seconds != 0) n += VarintFieldSize(1, SignExtend(seconds));
  if (nanos != 0) n += VarintFieldSize(2, SignExtend(nanos));
  return n;
}

size_t PutSecondsNanos(proto::Buffer& out, int64_t seconds, int32_t nanos) {
  const size_t start = out.Len();
  if (seconds != 0) PutVarintField(out, 1, SignExtend(seconds));
  if (nanos != 0) PutVarintField(out, 2, SignExtend(nanos));
  return out.Len() - start;
}

Error DecodeSecondsNanos(std::span<const uint8_t> data, std::string_view file, std::string_view message,
                         int64_t& seconds, int32_t& nanos) {
  static const FileErrors& duration_errors = ErrorsOfFile(kDurationFile);
  static const FileErrors& timestamp_errors = ErrorsOfFile(kTimestampFile);
  Decoder d(data, file == kDurationFile ? duration_errors : timestamp_errors, message);
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return d.FieldInt64(wt, "Seconds", seconds);
      case 2: {
        uint64_t v = 0;
        if (Error e = d.FieldVarint(wt, "Nanos", v)) return e;
        nanos = static_cast<int32_t>(v);
        return {};
      }
      default: return d.SkipField();
    }
  });
}

}  // namespace

size_t Duration::Size() const { return SecondsNanosSize(seconds, nanos); }
size_t Duration::MarshalTo(proto::Buffer& out) const { return PutSecondsNanos(out, seconds, nanos); }
Error Duration::Unmarshal(std::span<const uint8_t> data) {
  return DecodeSecondsNanos(data, kDurationFile, "Duration", seconds, nanos);
}

size_t Timestamp::Size() const { return SecondsNanosSize(seconds, nanos); }
size_t Timestamp::MarshalTo(proto::Buffer& out) const { return PutSecondsNanos(out, seconds, nanos); }
Error Timestamp::Unmarshal(std::span<const uint8_t> data) {
  return DecodeSecondsNanos(data, kTimestampFile, "Timestamp", seconds, nanos);
}

}  // namespace quorv::wire

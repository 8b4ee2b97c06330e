/*
 * Codes the seconds and nanos pair once for both Duration and Timestamp; the Kind parameter
 * supplies just the names used in errors. Size and MarshalTo must apply the same non-zero tests,
 * or lengths computed beforehand would not match the bytes written.
 */
#include "wire/well_known.h"

#include "wire/decoder.h"
#include "wire/encoder.h"

namespace quorv::wire {

template <class Kind>
size_t SecondsAndNanos<Kind>::Size() const {
  size_t n = 0;
  if (seconds != 0) n += VarintFieldSize(1, SignExtend(seconds));
  if (nanos != 0) n += VarintFieldSize(2, SignExtend(nanos));
  return n;
}

template <class Kind>
size_t SecondsAndNanos<Kind>::MarshalTo(proto::Buffer& out) const {
  const size_t start = out.Len();
  if (seconds != 0) PutVarintField(out, 1, SignExtend(seconds));
  if (nanos != 0) PutVarintField(out, 2, SignExtend(nanos));
  return out.Len() - start;
}

template <class Kind>
Error SecondsAndNanos<Kind>::Unmarshal(std::span<const uint8_t> data) {
  static const FileErrors& errs = ErrorsOfFile(Kind::kFile);
  Decoder d(data, errs, Kind::kMessage);
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return d.FieldInt64(wt, "Seconds", seconds);
      case 2: {
        uint64_t v = 0;
        if (Error e = d.FieldVarint(wt, "Nanos", v)) return e;
        // Keeps the low 32 bits, which restores a negative value from its sign-extended ten-byte
        // form.
        nanos = static_cast<int32_t>(v);
        return {};
      }
      default: return d.SkipField();
    }
  });
}

// The header declares these instantiations extern, so their definitions must be emitted here.
template struct SecondsAndNanos<DurationKind>;
template struct SecondsAndNanos<TimestampKind>;

}  // namespace quorv::wire

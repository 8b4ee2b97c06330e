#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorv::discovery::prometheus {

// A size in bytes as the Prometheus configuration writes it ("100MB", "1.5GiB", "512KB"): decimal numbers each
// followed by a unit, B, KB, MB, GB, TB, PB, EB or KiB .. EiB, all powers of 1024; "0" alone needs no unit.
// Zero and negative sizes mean no limit.
class ByteSize {
 public:
  constexpr ByteSize() = default;
  constexpr explicit ByteSize(int64_t bytes) : bytes_(bytes) {}

  // Fails with "units: invalid <text>", "units: unknown unit <u> in <text>" or "units: overflow parsing unit".
  static Result<ByteSize> Parse(std::string_view text);
  // The largest unit that divides the size ("100MiB", "1536KiB", "0B").
  std::string String() const;

  int64_t bytes() const { return bytes_; }
  auto operator<=>(const ByteSize&) const = default;

 private:
  int64_t bytes_ = 0;
};

}  // namespace quorv::discovery::prometheus

#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/timeunit/unit.h"

namespace quorv::timeunit {

// Nanoseconds since 1970-01-01 00:00:00 UTC; 0 is the zero timestamp. Arithmetic wraps like int64 in two's
// complement rather than overflowing.
class UnixNano {
 public:
  constexpr UnixNano() = default;
  constexpr explicit UnixNano(int64_t ns) : ns_(ns) {}
  static UnixNano FromTime(std::chrono::system_clock::time_point t);

  constexpr int64_t raw() const { return ns_; }
  constexpr auto operator<=>(const UnixNano&) const = default;

  std::chrono::system_clock::time_point ToTime() const;
  // The latest multiple of d, counted from 0001-01-01 00:00:00 UTC, that is not after u; u itself for d of
  // 1 ns or less. Instants before the Unix epoch move down too, like every other instant.
  UnixNano Truncate(Duration d) const;
  Duration Sub(UnixNano other) const;
  UnixNano Add(Duration d) const;
  // u / d rounded toward zero; d = -1 gives -u. A d of 0 gives 0.
  int64_t ToNormalizedTime(Duration d) const;
  // u taken as a count of d and turned into nanoseconds.
  UnixNano FromNormalizedTime(Duration d) const;
  bool Before(UnixNano t) const { return ns_ < t.ns_; }
  bool After(UnixNano t) const { return ns_ > t.ns_; }
  bool Equal(UnixNano t) const { return ns_ == t.ns_; }
  bool IsZero() const { return ns_ == 0; }
  int64_t Seconds() const { return ns_ / 1'000'000'000; }
  // "2006-01-02 15:04:05.999999999 +0000 UTC": the fraction without trailing zeros, no point when it is zero.
  std::string String() const;
  // The instant in UTC under a strftime layout.
  std::string Format(std::string_view layout) const;

 private:
  int64_t ns_ = 0;
};

}  // namespace quorv::timeunit

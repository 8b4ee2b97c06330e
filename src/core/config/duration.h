#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorv::config {

using Duration = std::chrono::nanoseconds;

// Reads a duration the way Go's time.ParseDuration does: an optional sign, then one or more decimal numbers each
// followed by a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), as in "1m30s", "1.5h", "-2s"; "0" alone needs
// no unit. Fails with Go's texts ("time: invalid duration \"x\"", "time: missing unit in duration \"1\"",
// "time: unknown unit \"x\" in duration \"1x\""), also when the value does not fit in 64-bit nanoseconds.
Result<Duration> ParseDuration(std::string_view text);

// a * b, saturated at the bounds of the duration type instead of overflowing.
Duration SaturatingMultiply(Duration unit, uint64_t count);

}  // namespace quorv::config

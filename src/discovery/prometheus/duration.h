#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorv::discovery::prometheus {

// Reads a duration in the Prometheus configuration syntax: whole numbers with the units "y" (365 days), "w", "d",
// "h", "m", "s", "ms", each at most once and from the largest unit down ("1h30m", "1d", "2w"); "0" alone needs no
// unit. No sign and no fractions: "-1s", "1.5h" and "30m1h" are refused. Errors: "empty duration string",
// "not a valid duration string: %q", "unknown unit %q in duration %q", "duration out of range".
Result<std::chrono::nanoseconds> ParseModelDuration(std::string_view text);

// The printed form: largest units first, "y" and "w" only when they divide the value exactly, millisecond
// precision, "0s" for zero ("1m30s", "1d", "90d", "2w").
std::string FormatModelDuration(std::chrono::nanoseconds d);

// A duration member of the scrape configuration records, read and written in the syntax above. Zero means unset
// where a default applies.
class ModelDuration {
 public:
  constexpr ModelDuration() = default;
  constexpr explicit ModelDuration(std::chrono::nanoseconds d) : d_(d) {}

  static Result<ModelDuration> Parse(std::string_view text);
  std::string String() const { return FormatModelDuration(d_); }

  std::chrono::nanoseconds get() const { return d_; }
  bool IsZero() const { return d_.count() == 0; }
  auto operator<=>(const ModelDuration&) const = default;

 private:
  std::chrono::nanoseconds d_{0};
};

}  // namespace quorv::discovery::prometheus

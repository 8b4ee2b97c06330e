#include "lines/number.h"

#include <cmath>

#include "base/strconv/float.h"

namespace quorv::lines {

Result<double> ParseFloat(std::string_view s) { return strconv::ParseFloat(s, {.hex = true, .signed_nan = true}); }

Result<int64_t> ParseInt(std::string_view s) { return strconv::ParseInt64(s); }

bool SecondsToMillis(double seconds, int64_t& millis) {
  if (!std::isfinite(seconds)) return false;
  double whole = std::trunc(seconds) * 1000;
  // 2^63 is exact as a double; anything at or beyond it in magnitude does not fit.
  if (whole >= 0x1p63 || whole < -0x1p63) return false;
  millis = static_cast<int64_t>(whole);
  return true;
}

}  // namespace quorv::lines

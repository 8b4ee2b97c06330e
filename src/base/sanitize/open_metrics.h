#pragma once

#include <span>

namespace quorv::sanitize {

// The last pass over a name before it is encoded: a first byte outside [A-Za-z_] and every later byte outside
// [0-9A-Za-z_] becomes '_' (each byte of a multi-byte character too). The length never changes.
void SanitizeOpenMetricsInPlace(std::span<char> b);

}  // namespace quorv::sanitize

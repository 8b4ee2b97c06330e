#pragma once

#include <optional>

#include "base/sanitize/byte_set.h"
#include "base/sanitize/sanitize_types.h"

namespace quorv::sanitize {

// Bytes that the name rules keep besides the alphanumerics.
inline constexpr ByteSet promExceptions = ByteSet("_");
inline constexpr ByteSet promWithColonExceptions = ByteSet("_:");
inline constexpr ByteSet dogstatsdMetricNameExceptions = ByteSet("_.");
inline constexpr ByteSet dogstatsdLabelNameExceptions = ByteSet("_.-:/");

// Replaces every character that is neither alphanumeric nor an exception with one '_' (an invalid UTF-8 byte
// counts as a character of its own). Multi-byte characters shrink to that one byte: the rest moves left and
// the bytes freed at the end are zeroed. The result starts where b starts.
Bytes removeNonAlphanumericChars(Bytes b, const ByteSet& exceptions);

// Drops every byte before the first ASCII letter, then keeps alphanumerics, '_' and, when allow_colon, ':'.
// nullopt when the name has no letter.
std::optional<Bytes> PrometheusMetricNameInPlace(Bytes name, bool allow_colon);

// Alphanumerics and '_'; nullopt when nothing is left.
std::optional<Bytes> PrometheusMetricLabelInPlace(Bytes label);

}  // namespace quorv::sanitize

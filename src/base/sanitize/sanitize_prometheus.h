#pragma once

#include <optional>
#include <string_view>

#include "base/sanitize/byte_set.h"
#include "base/sanitize/sanitize_types.h"

namespace quorv::sanitize {

// Bytes that the name rules keep besides the alphanumerics.
inline constexpr std::string_view promExceptions = "_";
inline constexpr std::string_view promWithColonExceptions = "_:";
inline constexpr std::string_view dogstatsdMetricNameExceptions = "_.";
inline constexpr std::string_view dogstatsdLabelNameExceptions = "_.-:/";

// The bytes each rule keeps: the alphanumerics and the rule's exceptions.
inline constexpr ByteSet kPromAllowed = kAlphanumerics.With(promExceptions);
inline constexpr ByteSet kPromWithColonAllowed = kAlphanumerics.With(promWithColonExceptions);
inline constexpr ByteSet kDogStatsDMetricNameAllowed = kAlphanumerics.With(dogstatsdMetricNameExceptions);
inline constexpr ByteSet kDogStatsDLabelNameAllowed = kAlphanumerics.With(dogstatsdLabelNameExceptions);

// Replaces every character outside allowed (the alphanumerics and a rule's exceptions, one of the k...Allowed
// sets) with one '_'; an invalid UTF-8 byte counts as a character of its own. Multi-byte characters shrink to
// that one byte: the rest moves left and the bytes freed at the end are zeroed. The result starts where b
// starts.
Bytes removeNonAlphanumericChars(Bytes b, const ByteSet& allowed);

// Drops every byte before the first ASCII letter, then keeps alphanumerics, '_' and, when allow_colon, ':'.
// nullopt when the name has no letter.
std::optional<Bytes> PrometheusMetricNameInPlace(Bytes name, bool allow_colon);

// Alphanumerics and '_'; nullopt when nothing is left.
std::optional<Bytes> PrometheusMetricLabelInPlace(Bytes label);

}  // namespace quorv::sanitize

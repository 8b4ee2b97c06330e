/*
 * Overwrites disallowed bytes of a name with '_' in place, testing the first byte against a
 * stricter set that excludes digits.
 */
#include "base/sanitize/open_metrics.h"

#include "base/sanitize/byte_set.h"

namespace quorv::sanitize {
namespace {

constexpr ByteSet kFirst = kLetters.With("_");
constexpr ByteSet kRest = kAlphanumerics.With("_");

}  // namespace

void SanitizeOpenMetricsInPlace(std::span<char> b) {
  if (b.empty()) return;
  if (!kFirst.Has(b[0])) b[0] = '_';
  for (size_t i = 1; i < b.size(); ++i) {
    if (!kRest.Has(b[i])) b[i] = '_';
  }
}

}  // namespace quorv::sanitize

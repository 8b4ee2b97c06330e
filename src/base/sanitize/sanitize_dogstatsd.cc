/*
 * Rewrites DogStatsD names and tags inside the caller's buffer, in two dialects. The current one
 * picks its allowed bytes by prom_compatibility_ and answers an unusable metric name with a fixed
 * text from its own array instead of an error. Tags pass through the Datadog normaliser first and
 * then have the part before the colon narrowed. The legacy one maps byte by byte and rejects empty
 * input.
 */
#include "base/sanitize/sanitize_dogstatsd.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/datadog/normalize.h"
#include "base/sanitize/open_metrics.h"
#include "base/sanitize/sanitize_prometheus.h"

namespace quorv::sanitize {
namespace {

constexpr std::string_view kUnnamedOperation = "unnamed_operation";
// Every cut of a normalised tag starts at one of its at most 200 counted characters.
constexpr size_t kCutsCapacity = 200;

}  // namespace

std::optional<Bytes> DogStatsDMetricNameInPlace(Bytes name, bool prom_compatibility) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (kLetters.Has(name[i])) {
      // The view starts at the first letter, so it can begin later than name does: "9a.b" gives
      // "a.b", or "a_b" with prom_compatibility.
      return removeNonAlphanumericChars(name.subspan(i),
                                        prom_compatibility ? kPromAllowed : kDogStatsDMetricNameAllowed);
    }
  }
  return std::nullopt;
}

std::optional<Bytes> DogStatsDMetricLabelInPlace(Bytes label, bool prom_compatibility) {
  Bytes out = removeNonAlphanumericChars(label, prom_compatibility ? kPromAllowed : kDogStatsDLabelNameAllowed);
  // Each disallowed character leaves a '_', so only an empty label ends up empty.
  if (out.empty()) return std::nullopt;
  return out;
}

DogStatsDSanitizer::DogStatsDSanitizer(bool prom_compatibility) : prom_compatibility_(prom_compatibility) {
  cuts_buffer_.reserve(kCutsCapacity);
}

std::unique_ptr<DogStatsDSanitizer> NewDogStatsDSanitizer() { return std::make_unique<DogStatsDSanitizer>(false); }

std::unique_ptr<DogStatsDSanitizer> NewDogStatsDPrometheusSanitizer() {
  return std::make_unique<DogStatsDSanitizer>(true);
}

Result<Bytes> DogStatsDSanitizer::SanitizeMetricNameInPlace(Bytes b) {
  std::optional<Bytes> out;
  if (!b.empty()) out = DogStatsDMetricNameInPlace(b, prom_compatibility_);
  if (!out) {
    // Copied afresh on each failure, because the caller may have edited the array through the view
    // returned earlier.
    std::memcpy(unnamed_.data(), kUnnamedOperation.data(), kUnnamedOperation.size());
    return Bytes(unnamed_);
  }
  // The rule leaves only ASCII, so cutting at a byte count cannot split a character.
  return out->first(std::min(out->size(), MaxDatadogLen));
}

Result<Bytes> DogStatsDSanitizer::SanitizeLabelNameInPlace(Bytes b) {
  datadog::Normalizer normalizer = datadog::NewNormalizerWithBuffer(&cuts_buffer_);
  Bytes tag = normalizer.NormalizeTag(b);
  auto colon = std::find(tag.begin(), tag.end(), datadog::keyValueSeparator);
  // Without a colon, or with nothing before it (":abc"), the normalised tag is returned without
  // applying the label rule.
  if (colon == tag.end() || colon == tag.begin()) return tag;
  const size_t name_len = static_cast<size_t>(colon - tag.begin());
  // The name is not empty, so the label rule always leaves something.
  const size_t new_len = DogStatsDMetricLabelInPlace(tag.first(name_len), prom_compatibility_)->size();
  const size_t rest = tag.size() - name_len;
  // Closes the gap left by a shorter name; the ranges may overlap, hence memmove. "café.x:bar/baz"
  // has a 7-byte name that becomes the 6-byte "caf__x", so the 8 bytes from the colon on move left
  // by one.
  if (new_len < name_len) std::memmove(tag.data() + new_len, tag.data() + name_len, rest);
  return tag.first(new_len + rest);
}

void DogStatsDSanitizer::SanitizeNameForEncodingInPlace(Bytes b) {
  if (prom_compatibility_) SanitizeOpenMetricsInPlace(b);
}

Result<Bytes> LegacyDogStatsDSanitizer::SanitizeMetricNameInPlace(Bytes b) {
  if (b.empty()) return Fail(errors::Propagate(ErrMetricNameNotValidAfterSanitization()));
  for (char& c : b) {
    if (c == '.') {
      c = ':';
    } else if (!kAlphanumerics.Has(c)) {
      c = '_';
    }
  }
  return b;
}

Result<Bytes> LegacyDogStatsDSanitizer::SanitizeLabelNameInPlace(Bytes b) {
  if (b.empty()) return Fail(errors::Propagate(ErrLabelNotValidAfterSanitization()));
  return b;
}

void LegacyDogStatsDSanitizer::SanitizeNameForEncodingInPlace(Bytes b) { SanitizeOpenMetricsInPlace(b); }

}  // namespace quorv::sanitize

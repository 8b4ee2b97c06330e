/*
 * Reduces names to a permitted byte set by compacting them inside the caller's buffer. Metric
 * names first lose everything before their first ASCII letter, while labels keep their leading
 * bytes. Both then go through one shared replacement routine. The sanitizer classes turn an absent
 * result into one of two shared error values, and the tagged variant applies its optional byte
 * replacers beforehand.
 */
#include "base/sanitize/sanitize_prometheus.h"

#include <cstring>

#include "base/sanitize/open_metrics.h"
#include "base/sanitize/unicode.h"

namespace quorv::sanitize {

const Error& ErrMetricNameNotValidAfterSanitization() {
  static const Error err = errors::Plain("metric name not valid after sanitization");
  return err;
}

const Error& ErrLabelNotValidAfterSanitization() {
  static const Error err = errors::Plain("label not valid after sanitization");
  return err;
}

// Works with a read index r and a write index w. Each step writes one byte and reads at least one,
// so w never passes r and unread input stays intact. For the 7-byte "a€b!c", r goes 1, 4, 5, 6, 7
// while w goes 1, 2, 3, 4, 5.
Bytes removeNonAlphanumericChars(Bytes b, const ByteSet& allowed) {
  const size_t n = b.size();
  size_t r = 0;
  // Most names need no change: skip the valid prefix without writing.
  while (r < n && allowed.Has(b[r])) ++r;
  size_t w = r;
  while (r < n) {
    const char c = b[r];
    if (allowed.Has(c)) {
      b[w++] = c;
      ++r;
      continue;
    }
    // Decode before writing: the '_' may land on this very byte.
    const size_t size = static_cast<unsigned char>(c) < 0x80 ? 1 : static_cast<size_t>(DecodeRune(b.subspan(r)).size);
    b[w++] = '_';
    // The span decoded is never empty, so size is at least 1 and the loop always advances.
    r += size;
  }
  // Clears the leftover bytes of the old text; in "a€b!c" these are the last two.
  if (w < n) std::memset(b.data() + w, 0, n - w);
  return b.first(w);
}

namespace {

Result<Bytes> MetricNameOrError(std::optional<Bytes> name) {
  if (!name) return Fail(errors::Propagate(ErrMetricNameNotValidAfterSanitization()));
  return *name;
}

Result<Bytes> LabelOrError(std::optional<Bytes> label) {
  if (!label) return Fail(errors::Propagate(ErrLabelNotValidAfterSanitization()));
  return *label;
}

// Returns a view and writes nothing, so a name without a letter, such as "123", is left unchanged.
std::optional<Bytes> FromFirstLetter(Bytes name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (kLetters.Has(name[i])) return name.subspan(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> PrometheusMetricNameInPlace(Bytes name, bool allow_colon) {
  auto from_letter = FromFirstLetter(name);
  if (!from_letter) return std::nullopt;
  return removeNonAlphanumericChars(*from_letter, allow_colon ? kPromWithColonAllowed : kPromAllowed);
}

std::optional<Bytes> PrometheusMetricLabelInPlace(Bytes label) {
  Bytes out = removeNonAlphanumericChars(label, kPromAllowed);
  // Happens only for an empty label, since "!!!" still yields "___".
  if (out.empty()) return std::nullopt;
  return out;
}

Result<Bytes> PrometheusSanitizer::SanitizeMetricNameInPlace(Bytes b) {
  return MetricNameOrError(PrometheusMetricNameInPlace(b, false));
}

Result<Bytes> PrometheusSanitizer::SanitizeLabelNameInPlace(Bytes b) {
  return LabelOrError(PrometheusMetricLabelInPlace(b));
}

void PrometheusSanitizer::SanitizeNameForEncodingInPlace(Bytes b) { SanitizeOpenMetricsInPlace(b); }

Result<Bytes> TaggedStatsDSanitizer::SanitizeMetricNameInPlace(Bytes b) {
  // Runs before the name rule, which then judges the replaced bytes: with '.' mapped to '_',
  // "1app.req:count" becomes "1app_req:count" and then "app_req:count". The buffer may therefore
  // have changed even when an error is returned.
  if (metric_name_replacer_) metric_name_replacer_->ReplaceInPlace(b);
  return MetricNameOrError(PrometheusMetricNameInPlace(b, true));
}

Result<Bytes> TaggedStatsDSanitizer::SanitizeLabelNameInPlace(Bytes b) {
  return LabelOrError(PrometheusMetricLabelInPlace(b));
}

Bytes TaggedStatsDSanitizer::SanitizeLabelValueInPlace(Bytes b) {
  if (label_value_replacer_) label_value_replacer_->ReplaceInPlace(b);
  return b;
}

void TaggedStatsDSanitizer::SanitizeNameForEncodingInPlace(Bytes b) { SanitizeOpenMetricsInPlace(b); }

std::unique_ptr<TaggedStatsDSanitizer> NewTaggedStatsDSanitizer(std::shared_ptr<const ByteReplacer> metric_name,
                                                                std::shared_ptr<const ByteReplacer> label_value) {
  return std::make_unique<TaggedStatsDSanitizer>(std::move(metric_name), std::move(label_value));
}

}  // namespace quorv::sanitize

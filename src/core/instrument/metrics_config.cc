/*
 * Turns the words of the metrics section into enumeration values and back, and supplies the
 * defaults for the sampling rate and the report interval. Both Parse methods look a word up in a
 * table whose index is the enumeration value, and String reads the same table the other way. A
 * word that is not found fails with a message that lists the whole table.
 */
#include "core/instrument/metrics_config.h"

#include <array>

namespace quorv::instrument {
namespace {

// Puts a comma between the words but not before the first: the words none and mx give "none",
// "mx".
template <size_t N>
std::string QuotedList(const std::array<std::string_view, N>& words) {
  std::string out;
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += '"';
    out += words[i];
    out += '"';
  }
  return out;
}

// The order must match the enumerators in the header: "moderate" is at index 2 and so becomes
// kModerate. A word added or moved in only one of the two places would shift the meaning of the
// rest.
constexpr std::array<std::string_view, 5> kExtendedWords = {"none", "simple", "moderate", "detailed", "runtime"};
constexpr std::array<std::string_view, 4> kSanitizationWords = {"none", "mx", "prometheus", "prometheus-relaxed"};

}  // namespace

Result<ExtendedMetricsType> ExtendedMetricsType::Parse(std::string_view word) {
  // An empty word gives kSimple, while a default-constructed ExtendedMetricsType holds kNone.
  if (word.empty()) return ExtendedMetricsType{kSimple};
  for (size_t i = 0; i < kExtendedWords.size(); ++i) {
    if (word == kExtendedWords[i]) return ExtendedMetricsType{Value(i)};
  }
  return Fail(errors::Errorf("invalid ExtendedMetricsType '{}' valid types are: {}", word, QuotedList(kExtendedWords)));
}

std::string_view ExtendedMetricsType::String() const {
  // The sign is tested before the cast, since a negative value would turn into a huge size_t.
  if (value >= 0 && size_t(value) < kExtendedWords.size()) return kExtendedWords[value];
  return "unknown";
}

Result<MetricSanitizationType> MetricSanitizationType::Parse(std::string_view word) {
  if (word.empty()) return MetricSanitizationType{kNone};
  for (size_t i = 0; i < kSanitizationWords.size(); ++i) {
    if (word == kSanitizationWords[i]) return MetricSanitizationType{Value(i)};
  }
  return Fail(
      errors::Errorf("invalid MetricSanitizationType '{}' valid types are: {}", word, QuotedList(kSanitizationWords)));
}

std::string_view MetricSanitizationType::String() const {
  if (value >= 0 && size_t(value) < kSanitizationWords.size()) return kSanitizationWords[value];
  return "unknown";
}

double MetricsConfiguration::SampleRate() const {
  // 0.25 is kept; 0 (the field's default), -1 and 1.5 give 1, and so does NaN, for which both
  // comparisons are false.
  if (sampling_rate > 0 && sampling_rate <= 1) return sampling_rate;
  return 1;
}

Duration MetricsConfiguration::ReportInterval() const {
  if (scope && scope->reporting_interval.count() != 0) return scope->reporting_interval;
  return std::chrono::seconds(1);
}

}  // namespace quorv::instrument

#pragma once

#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/sanitize/byte_replacer.h"

namespace quorv::sanitize {

// The bytes of a name, changed in place; results are views of the same storage. A caller that keeps a result
// past the next change of the array copies it.
using Bytes = std::span<char>;

// Bytes kept of a DogStatsD metric name.
inline constexpr size_t MaxDatadogLen = 200;

// "metric name not valid after sanitization"
const Error& ErrMetricNameNotValidAfterSanitization();
// "label not valid after sanitization"
const Error& ErrLabelNotValidAfterSanitization();

// Turns the names and labels of one line-protocol dialect into the names written into series.
class Sanitizer {
 public:
  virtual ~Sanitizer() = default;
  virtual Result<Bytes> SanitizeLabelNameInPlace(Bytes b) = 0;
  virtual Bytes SanitizeLabelValueInPlace(Bytes b) = 0;
  virtual Result<Bytes> SanitizeMetricNameInPlace(Bytes b) = 0;
  // Changes the bytes in place, length unchanged.
  virtual void SanitizeNameForEncodingInPlace(Bytes b) = 0;
};

// Leaves everything as it is (StatsD and carbon).
class NoopSanitizer final : public Sanitizer {
 public:
  Result<Bytes> SanitizeLabelNameInPlace(Bytes b) override { return b; }
  Bytes SanitizeLabelValueInPlace(Bytes b) override { return b; }
  Result<Bytes> SanitizeMetricNameInPlace(Bytes b) override { return b; }
  void SanitizeNameForEncodingInPlace(Bytes) override {}
};

// Prometheus names without colons (Wavefront).
class PrometheusSanitizer final : public Sanitizer {
 public:
  Result<Bytes> SanitizeLabelNameInPlace(Bytes b) override;
  Bytes SanitizeLabelValueInPlace(Bytes b) override { return b; }
  Result<Bytes> SanitizeMetricNameInPlace(Bytes b) override;
  void SanitizeNameForEncodingInPlace(Bytes b) override;
};

// The old DogStatsD mapping: '.' becomes ':' and every other byte that is not alphanumeric becomes '_'.
class LegacyDogStatsDSanitizer final : public Sanitizer {
 public:
  Result<Bytes> SanitizeLabelNameInPlace(Bytes b) override;
  Bytes SanitizeLabelValueInPlace(Bytes b) override { return b; }
  Result<Bytes> SanitizeMetricNameInPlace(Bytes b) override;
  void SanitizeNameForEncodingInPlace(Bytes b) override;
};

// DogStatsD with Datadog's tag normalisation; never fails. Holds a scratch buffer, so it serves one task at a
// time.
class DogStatsDSanitizer final : public Sanitizer {
 public:
  explicit DogStatsDSanitizer(bool prom_compatibility);

  // Takes a whole tag (name, ':' and value).
  Result<Bytes> SanitizeLabelNameInPlace(Bytes b) override;
  Bytes SanitizeLabelValueInPlace(Bytes b) override { return b; }
  // An unusable name becomes "unnamed_operation", held by the sanitiser until its next call.
  Result<Bytes> SanitizeMetricNameInPlace(Bytes b) override;
  void SanitizeNameForEncodingInPlace(Bytes b) override;

 private:
  std::vector<std::pair<int, int>> cuts_buffer_;
  bool prom_compatibility_;
  std::array<char, 17> unnamed_{};
};

std::unique_ptr<DogStatsDSanitizer> NewDogStatsDSanitizer();
std::unique_ptr<DogStatsDSanitizer> NewDogStatsDPrometheusSanitizer();

// Tagged StatsD: the configured one-byte replacements, then Prometheus names with colons allowed.
class TaggedStatsDSanitizer final : public Sanitizer {
 public:
  // Either replacer may be absent.
  TaggedStatsDSanitizer(std::shared_ptr<const ByteReplacer> metric_name_replacer,
                        std::shared_ptr<const ByteReplacer> label_value_replacer)
      : metric_name_replacer_(std::move(metric_name_replacer)),
        label_value_replacer_(std::move(label_value_replacer)) {}

  Result<Bytes> SanitizeLabelNameInPlace(Bytes b) override;
  Bytes SanitizeLabelValueInPlace(Bytes b) override;
  Result<Bytes> SanitizeMetricNameInPlace(Bytes b) override;
  void SanitizeNameForEncodingInPlace(Bytes b) override;

 private:
  std::shared_ptr<const ByteReplacer> metric_name_replacer_;
  std::shared_ptr<const ByteReplacer> label_value_replacer_;
};

std::unique_ptr<TaggedStatsDSanitizer> NewTaggedStatsDSanitizer(std::shared_ptr<const ByteReplacer> metric_name,
                                                                std::shared_ptr<const ByteReplacer> label_value);

}  // namespace quorv::sanitize

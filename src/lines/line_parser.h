#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/labels/labels.h"
#include "base/metric/payload.h"
#include "base/metrics/scope.h"
#include "core/log/logger.h"
#include "lines/label_encoder.h"
#include "lines/parser_config.h"
#include "lines/sample.h"
#include "lines/wavefront.h"

// The intake of a line worker: payloads are cut into lines, each line is parsed by the grammar of its dialect into
// one labelled sample (StatsD, DogStatsD, tagged StatsD, carbon; Wavefront lines through the Wavefront grammar) and
// handed to the sample sink. A bad line is counted, logged and skipped; a bad Wavefront line ends its payload.
namespace quorv::lines {

// "unable to find value separator", "unable to find type separator", "invalid metric type", "unable to find
// timestamp separator", "no type or timestamp separator configured", "encountered unsupported dogstatsd set type".
const Error& ErrNoValueSeparator();
const Error& ErrNoTypeSeparator();
const Error& ErrInvalidMetricType();
const Error& ErrNoTimestampSeparator();
const Error& ErrMisconfiguredSeparator();
const Error& ErrUnsupportedDogstatsdSetType();

// The "error_type" values of the "sample_error" counter.
const std::array<std::string_view, 12>& SampleErrorTypeNames();

// Kubernetes identity of DogStatsD senders, provided by the pod augmentation.
class ContainerAugmenter {
 public:
  virtual ~ContainerAugmenter() = default;
  // The container identifier of a raw "c:" part value; nothing when it does not resolve.
  virtual std::optional<std::string_view> ResolveContainerID(std::string_view raw) = 0;
  // The pod labels of a container (its identifier may be empty) or of the sending address; nullptr when unknown.
  virtual const std::vector<labels::Label>* AugmentLabelsForContainer(
      std::string_view container_id, const std::optional<boost::asio::ip::address>& source) = 0;
  // Called once per batch with its receipt time.
  virtual void MaybeResetCache(int64_t now_ms) = 0;
};

struct LineParserOptions {
  const ParserConfig* config = nullptr;   // required, outlives the parser
  SampleSink* sink = nullptr;             // required
  std::shared_ptr<metrics::Scope> scope;  // required: the processor's scope
  log::Logger sampled_logger;             // the processor's low-sampled logger
  Clock now;                              // required
  std::vector<DropRule> drop_rules;
  std::optional<PrefixTable> prefix;
  std::string prefix_str;
  std::vector<std::pair<std::string, std::string>> constant_labels;
  // Resolves "c:" parts; without it no DogStatsD container resolves. Pod labels need it and
  // ParserConfig::enable_kube_label_augmentation.
  ContainerAugmenter* augmenter = nullptr;
  std::vector<double> wavefront_histogram_buckets;  // the defaults when empty
};

// One per worker. Process may be called from any task; the worker lock serialises the payloads.
class LineParser {
 public:
  explicit LineParser(LineParserOptions options);

  void Process(std::span<const metric::Payload> batch) ABSL_LOCKS_EXCLUDED(mu_);

  // The worker lock, held over the line loop of each payload and so over every sink call; the aggregation and push
  // passes of the worker take it too.
  absl::Mutex& mutex() ABSL_LOCK_RETURNED(mu_) { return mu_; }

 private:
  enum ErrorType : uint8_t {
    kSampleUnsupportedType,
    kInvalidPart,
    kPacketNotUTF8,
    kOther,
    kMissingValueAndType,
    kMissingTypeAndTimestampSeparator,
    kParseValue,
    kParseLabels,
    kInvalidMetricType,
    kContainsDogstatsdSetType,
    kParseSampleRate,
    kParseTimestamp,
    kErrorTypes,
  };
  static_assert(kErrorTypes == 12, "one name per error type");
  struct Metrics {
    explicit Metrics(metrics::Scope& scope);
    std::shared_ptr<metrics::Counter> packet, packet_batches, sample, sample_dropped, samples_with_timestamp,
        samples_with_extdata, sample_no_container_id_found, pod_lookup_not_found, pod_lookup_success;
    std::array<std::shared_ptr<metrics::Counter>, kErrorTypes> sample_error;
  };
  struct ValuesAndType {
    int64_t timestamp_ms = 0;
    MXType mx_type = MXType::kGauge;
    size_t type_end = 0;
  };
  // What one line carries besides labels and values.
  struct LineState {
    std::string_view line;
    std::string_view packet;
    const std::optional<boost::asio::ip::address>* source;
    int64_t now_ms;
  };

  void ProcessExprInner(int64_t now_ms, std::string_view data, const metric::SourceMetadata& meta)
      ABSL_LOCKS_EXCLUDED(mu_);
  // False when the rest of the payload must not be parsed.
  bool ParseLine(const LineState& st) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool ParseWavefrontLine(const LineState& st) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Result<ValuesAndType> ParseValuesAndType(std::string_view e) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Appends one value; fails (and counts) when the text does not read.
  Error ReadValue(std::string_view text) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Scans the parts after the type; false when the line is skipped.
  bool ParseParts(const LineState& st, size_t pos, MXType mx_type, int64_t& timestamp_ms, int64_t& count,
                  bool& augmented) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool ParseTags(const LineState& st, std::string_view text) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ParseContainer(const LineState& st, std::string_view raw, bool& augmented) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Complete(const LineState& st, MXType mx_type, SampleMetricType metric_type, int64_t timestamp_ms, int64_t count,
                bool augmented) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void AppendPodLabels(const std::vector<labels::Label>& pod) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CountError(ErrorType t) { metrics_.sample_error[t]->Inc(1); }

  const ParserConfig& cfg_;
  SampleSink& sink_;
  Metrics metrics_;
  log::Logger logger_;
  Clock now_;
  std::vector<std::pair<std::string, std::string>> constant_labels_;
  ContainerAugmenter* augmenter_;
  bool pod_augmentation_;
  std::unique_ptr<sanitize::Sanitizer> sanitizer_;

  absl::Mutex mu_;
  LabelEncoder encoder_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<WavefrontParser> wavefront_ ABSL_GUARDED_BY(mu_);
  std::vector<double> values_ ABSL_GUARDED_BY(mu_);
  std::string tag_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::lines

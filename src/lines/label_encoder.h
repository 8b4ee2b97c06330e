#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/sanitize/sanitize_types.h"
#include "core/config/graphite_config.h"
#include "lines/filter.h"
#include "lines/labels_buffer.h"
#include "lines/parser_config.h"
#include "lines/sample.h"

// How the labels of a line are built: names, dotted paths and tags enter one label buffer through one operation,
// which normalises values and applies the drop rules.
namespace quorv::lines {

// "gauge", "counter", "timer", "distribution"; any other value gives "unknown" and an error.
std::pair<std::string_view, Error> MetricTypeToString(uint8_t mx_type);

// One compiled drop rule: a sample whose label named label has a value that filter matches is dropped.
struct DropRule {
  Filter filter;
  std::string label;
};

// Compiles the rules in order; the first pattern that does not compile fails them all.
Result<std::vector<DropRule>> GenerateDropRules(std::span<const config::DropRuleConfiguration> rules);

// The prefix parts per MX type 0 to 3 (gauge, counter, timer, distribution).
using PrefixTable = std::array<std::vector<std::string>, 4>;

// The pattern every prefix part must match.
inline constexpr std::string_view kPrefixPathPattern = "^[a-zA-Z-_][a-zA-Z0-9-_]*$";

// Splits a configured prefix into its parts per MX type. StatsD prefixes may name the type as "{{.MetricType}}".
Result<PrefixTable> GeneratePrefixTypes(std::string_view prefix, ParserType type);

// The prefix that DogStatsD and tagged StatsD names start with: the configured one ending in ".", or empty.
std::string PrefixString(std::string_view prefix);

// The sanitizer of a dialect.
std::unique_ptr<sanitize::Sanitizer> NewSanitizer(const ParserConfig& cfg);

// The positional label names "__g%d__" and "t%d": prepared ones for small positions, else formatted into scratch.
std::string_view PathLabelName(size_t position, std::string& scratch);
std::string_view TaggedLabelName(size_t position, std::string& scratch);

struct LabelEncoderOptions {
  const ParserConfig* config = nullptr;      // required, outlives the encoder
  sanitize::Sanitizer* sanitizer = nullptr;  // required, outlives the encoder
  std::vector<DropRule> drop_rules;
  std::optional<PrefixTable> prefix;
  std::string prefix_str;
};

// The label-building state of one line worker; one task uses it at a time. Every operation that adds labels
// reports whether a drop rule refused one, in which case the caller drops the sample.
class LabelEncoder {
 public:
  explicit LabelEncoder(LabelEncoderOptions options);

  LabelsBuffer& labels() { return labels_; }
  sanitize::Sanitizer& sanitizer() { return sanitizer_; }
  const ParserConfig& config() const { return cfg_; }
  void Reset() { labels_.Reset(); }

  // A parsed label: an empty name or value adds nothing. The name is sanitised for encoding, spaces in the value
  // are normalised when configured, then the drop rules are tested.
  bool EncodeLabel(std::string_view name, std::string_view value) { return Encode(name, value, true); }
  // The same for fixed names, which need no checks.
  bool EncodeLabelNoValidateName(std::string_view name, std::string_view value) { return Encode(name, value, false); }
  // EncodeLabel for each pair in order, stopping at the first drop.
  bool AddLabels(std::span<const std::pair<std::string, std::string>> pairs);
  // Whether a drop rule refuses the label.
  bool FiltersMatch(std::string_view name, std::string_view value) const;

  // StatsD and carbon: the prefix parts and then the dotted path line[0, name_end) as positional labels.
  Result<bool> ParsePathsAsLabels(std::string_view line, size_t name_end, MXType mx_type);
  // DogStatsD and tagged StatsD: the prefixed, sanitised name as "__name__" (or by the tagged mode).
  Result<bool> ParseMetricName(std::string_view name);
  // The name step shared with Wavefront: name and suffix become "__name__" or the tagged-mode labels.
  Result<bool> EncodeNameWithStatsDTaggedMode(std::string_view name, std::string_view suffix);

 private:
  bool Encode(std::string_view name, std::string_view value, bool validate_name);
  // Tagged StatsD: labels from prefixed name components; the rest of the name goes to name_.
  bool ParsePrefixedKeyValuePairs(std::string_view name);
  // The name step on name_, which already holds the name.
  Result<bool> NameStep(std::string_view suffix);

  const ParserConfig& cfg_;
  sanitize::Sanitizer& sanitizer_;
  std::vector<DropRule> drop_rules_;
  std::optional<PrefixTable> prefix_;
  std::string prefix_str_;
  bool regular_mode_;
  bool expanded_mode_;
  LabelsBuffer labels_;
  std::string name_;
  std::string value_;
  std::string name_scratch_;
};

}  // namespace quorv::lines

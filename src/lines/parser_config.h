#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/sanitize/byte_replacer.h"
#include "core/config/graphite_config.h"

namespace quorv::lines {

// The line dialects. The numbers are part of the debug pages' vocabulary.
enum class ParserType : uint8_t {
  kStatsD = 0,
  kCarbon = 1,
  kDogStatsD = 2,
  kWavefront = 3,
  kTaggedStatsD = 4,
};

// "statsd", "carbon", "dogstatsd", "wavefront", "taggedStatsd", or "unknown".
std::string_view ParserTypeString(ParserType t);

// Tagged StatsD name components that start with prefix carry a label ("key=value").
struct PrefixedKeyValuePairsConfig {
  std::string prefix;
  std::string empty_value_placeholder;
};

// Tagged modes of a name: "regular" keeps the name as "__name__"; any other mode writes "__name__" = "stat" and the
// name into a label of its own, and "graphite_expanded" adds its dotted components as "t0", "t1", ...
inline constexpr std::string_view kTaggedModeRegular = "regular";
inline constexpr std::string_view kTaggedModeGraphiteExpanded = "graphite_expanded";
inline constexpr std::string_view kDefaultNameLabelName = "name";

// The settings of one dialect, built once per processor and only read while lines are parsed. A separator of 0
// means that the dialect has none.
struct ParserConfig {
  ParserType type = ParserType::kStatsD;
  std::string statsd_tagged_mode;
  config::DogStatsDSanitizeMode dogstatsd_sanitize_mode;
  bool dogstatsd_strip_container_id = false;
  std::shared_ptr<const sanitize::ByteReplacer> tagged_statsd_metric_name_replacer;
  std::shared_ptr<const sanitize::ByteReplacer> tagged_statsd_label_value_replacer;
  std::shared_ptr<const PrefixedKeyValuePairsConfig> prefixed_key_value_pairs;
  bool enable_kube_label_augmentation = false;
  // Every space in a label value becomes "_".
  bool normalize_metric_names = false;
  char value_separator = 0;
  std::string name_label_name;
  char type_separator = 0;
  char path_separator = 0;
  char ts_separator = 0;
  char sample_separator = 0;
};

// The settings each dialect starts from; the handlers complete the DogStatsD and tagged StatsD fields.
ParserConfig StatsDParserConfig(bool normalize_metric_names);
ParserConfig DogStatsDParserConfig();
ParserConfig TaggedStatsDParserConfig();
ParserConfig CarbonParserConfig(bool normalize_metric_names);
ParserConfig WavefrontParserConfig(std::string_view mode);

}  // namespace quorv::lines

/*
 * Supplies the printed name of each dialect and the settings it starts from. Each builder fills a
 * default ParserConfig, so a separator it does not set stays 0 and the dialect has none.
 */
#include "lines/parser_config.h"

namespace quorv::lines {

std::string_view ParserTypeString(ParserType t) {
  switch (t) {
    case ParserType::kStatsD: return "statsd";
    case ParserType::kCarbon: return "carbon";
    case ParserType::kDogStatsD: return "dogstatsd";
    case ParserType::kWavefront: return "wavefront";
    case ParserType::kTaggedStatsD: return "taggedStatsd";
  }
  // Reached just for a value outside the enumerators, such as one cast from a number.
  return "unknown";
}

ParserConfig StatsDParserConfig(bool normalize_metric_names) {
  ParserConfig c;
  c.type = ParserType::kStatsD;
  c.value_separator = ':';
  c.type_separator = '|';
  c.sample_separator = '|';
  c.path_separator = '.';
  c.normalize_metric_names = normalize_metric_names;
  return c;
}

ParserConfig DogStatsDParserConfig() {
  ParserConfig c;
  c.type = ParserType::kDogStatsD;
  c.value_separator = ':';
  c.type_separator = '|';
  c.sample_separator = '|';
  c.statsd_tagged_mode = kTaggedModeRegular;
  c.name_label_name = kDefaultNameLabelName;
  return c;
}

// Keeps the '.' path separator of plain StatsD, and leaves name_label_name empty, unlike
// DogStatsD.
ParserConfig TaggedStatsDParserConfig() {
  ParserConfig c = StatsDParserConfig(false);
  c.type = ParserType::kTaggedStatsD;
  c.statsd_tagged_mode = kTaggedModeRegular;
  return c;
}

ParserConfig CarbonParserConfig(bool normalize_metric_names) {
  ParserConfig c;
  c.type = ParserType::kCarbon;
  // Value and timestamp are both set off by a space, as in "a.b 5 1700000000".
  c.value_separator = ' ';
  c.ts_separator = ' ';
  c.path_separator = '.';
  c.normalize_metric_names = normalize_metric_names;
  return c;
}

ParserConfig WavefrontParserConfig(std::string_view mode) {
  ParserConfig c;
  c.type = ParserType::kWavefront;
  // An empty mode means "regular"; other text is taken unchecked.
  c.statsd_tagged_mode = mode.empty() ? std::string(kTaggedModeRegular) : std::string(mode);
  c.name_label_name = kDefaultNameLabelName;
  c.normalize_metric_names = true;
  return c;
}

}  // namespace quorv::lines

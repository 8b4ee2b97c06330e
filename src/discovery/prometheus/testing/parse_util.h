#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/config/yaml_tree.h"
#include "discovery/prometheus/scrape_config.h"

namespace quorv::discovery::prometheus::testing {

// The entries of a YAML list, as the configuration loader hands them over: decoded from the list as the loader
// re-writes it (block style), so that lines in messages count lines of that form.
inline Result<std::vector<config::RawYAML>> RawEntries(std::string_view list_yaml) {
  auto source = config::ParseYAMLStrict(list_yaml);
  if (!source) return Fail(source.error());
  auto written = config::WriteYAML(*source);
  if (!written) return Fail(written.error());
  auto doc = config::ParseYAMLStrict(*written);
  if (!doc) return Fail(doc.error());
  std::vector<config::RawYAML> out;
  if (!doc->IsSequence()) return out;
  for (const auto& item : *doc) out.push_back(item.IsNull() ? config::RawYAML() : config::RawYAML(item));
  return out;
}

// Parses and completes a list of scrape configurations with the collector's own defaults (10 s and 10 s).
inline Result<std::vector<ScrapeConfig>> ParseAndComplete(std::string_view list_yaml, std::string_view dir = {}) {
  auto raw = RawEntries(list_yaml);
  if (!raw) return Fail(raw.error());
  auto configs = ParseScrapeConfigs(*raw, dir);
  if (!configs) return Fail(configs.error());
  if (auto ok = CompleteScrapeConfigs(*configs, config::ScrapeOptionsConfiguration{}); !ok) return Fail(ok.error());
  return configs;
}

}  // namespace quorv::discovery::prometheus::testing

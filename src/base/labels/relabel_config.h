#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A relabel rule as written in the configuration (`relabels`, `metricRelabels`, the ServiceMonitor defaults).
// The scrape engine validates and applies rules; this record only carries what the file says. The texts that
// have defaults in the engine (separator ";", regex "(.*)", replacement "$1", action "replace") are optional so
// that an explicit empty text stays apart from an absent key.
namespace quorv::labels {

struct Configuration {
  // Absent and an empty list differ: labeldrop and labelkeep refuse any list, even an empty one.
  std::optional<std::vector<std::string>> source_labels;
  std::optional<std::string> separator;
  std::optional<std::string> regex;
  uint64_t modulus = 0;
  std::string target_label;
  std::optional<std::string> replacement;
  std::optional<std::string> action;
};

template <class V>
void Describe(V& v, Configuration& c) {
  v("sourceLabels", c.source_labels);
  v("separator", c.separator);
  v("regex", c.regex);
  v("modulus", c.modulus);
  v("targetLabel", c.target_label);
  v("replacement", c.replacement);
  v("action", c.action);
}

}  // namespace quorv::labels

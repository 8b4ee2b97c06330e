#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// A Kubernetes-style label selector as written in the configuration (job selectors, the ServiceMonitor selector).
// The scrape engine compiles and validates it.
namespace quorv::labels {

// One requirement: a label, an operator word (In, NotIn, Exists, DoesNotExist, ...) and its values.
struct KubernetesSelectorRequirement {
  std::string label;
  std::string op;
  std::vector<std::string> values;
};

template <class V>
void Describe(V& v, KubernetesSelectorRequirement& c) {
  v("label", c.label);
  v("operator", c.op);
  v("values", c.values);
}

// The matchers are optional: a present but empty map or list is a matcher that selects everything, an absent
// one is no matcher at all.
struct KubernetesSelectorConfiguration {
  bool match_all = false;
  std::optional<std::map<std::string, std::string>> match_labels;
  std::optional<std::map<std::string, std::string>> match_labels_regexp;  // label to regular expression
  std::optional<std::vector<KubernetesSelectorRequirement>> match_expressions;
};

template <class V>
void Describe(V& v, KubernetesSelectorConfiguration& c) {
  v("matchAll", c.match_all);
  v("matchLabels", c.match_labels);
  v("matchLabelsRegexp", c.match_labels_regexp);
  v("matchExpressions", c.match_expressions);
}

}  // namespace quorv::labels

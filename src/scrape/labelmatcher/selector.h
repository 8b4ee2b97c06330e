#pragma once

#include <absl/functional/function_ref.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/labels/labels.h"
#include "base/labels/selector_config.h"
#include "base/maps/view.h"
#include "scrape/relabel/regex_cache.h"
#include "scrape/relabel/regexp.h"

// Kubernetes-style label selectors over the labels of discovered objects (pods, services, ServiceMonitors), with
// one addition to Kubernetes: matchLabelsRegexp, whole-value regular expressions.
namespace quorv::labelmatcher {

// The selector's own rules: at least one matcher unless matchAll (a present but empty map or list counts), no
// values for Exists and DoesNotExist, and every matchLabelsRegexp expression compiles. Operators outside the four
// and empty value lists of In and NotIn pass: such requirements simply never hold.
Result<void> Validate(const labels::KubernetesSelectorConfiguration& c);

// Looks a label up: its value when the object has it.
using Lookup = absl::FunctionRef<std::optional<std::string_view>(std::string_view name)>;

// A validated selector with its expressions compiled. Immutable: any number of tasks may match at once.
class Selector {
 public:
  // Validates c and compiles its expressions, through cache when one is given.
  static Result<Selector> New(const labels::KubernetesSelectorConfiguration& c, relabel::RegexCache* cache = nullptr);

  // Every matcher passes. A missing label reads as the empty value, except in the presence tests of In, Exists and
  // DoesNotExist.
  bool Matches(Lookup get) const;
  bool Matches(const maps::View<std::string>& view) const;
  // Over a label set, where a label is present when the set has it.
  bool Matches(const labels::Labels& ls) const;

 private:
  enum class Op { kIn, kNotIn, kExists, kDoesNotExist, kNever };
  struct Requirement {
    std::string label;
    Op op;
    std::vector<std::string> values;
  };

  bool match_all_ = false;
  std::vector<std::pair<std::string, std::string>> match_labels_;
  std::vector<std::pair<std::string, relabel::Regexp>> match_labels_regexp_;
  std::vector<Requirement> requirements_;
};

}  // namespace quorv::labelmatcher

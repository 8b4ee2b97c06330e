#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/labels/labels.h"

namespace quorv::discovery::prometheus {

// A set of targets that share labels, as one discovery provider found them. Each target is a label set holding at
// least "__address__"; the group's labels apply to every target that lacks them. source names the group within
// its provider ("0", "1", ... for static groups, "<file>:<index>" for file groups); a later group with the same
// source replaces it, and one without targets removes it.
struct TargetGroup {
  std::vector<labels::Labels> targets;
  labels::Labels labels;
  std::string source;

  bool operator==(const TargetGroup&) const = default;
};

// A group as written in `static_configs` and in the files of `file_sd_configs`.
struct TargetGroupConfig {
  std::vector<std::string> targets;
  std::map<std::string, std::string> labels;
};

template <class V>
void Describe(V& v, TargetGroupConfig& c) {
  v("targets", c.targets);
  v("labels", c.labels);
}

// The group of a written form: every label name must follow the classic rule ("%q is not a valid label name")
// and every value be UTF-8 ("%q is not a valid label value"); each target becomes {__address__="<target>"}.
Result<TargetGroup> MakeTargetGroup(const TargetGroupConfig& config, std::string source);

// A file of groups: a JSON array, or the same list in YAML. Unknown keys fail. A null entry fails with
// "nil target group item found". An empty YAML document is an empty list; an empty JSON text is a syntax error.
Result<std::vector<TargetGroupConfig>> ParseTargetGroupsJSON(std::string_view text);
Result<std::vector<TargetGroupConfig>> ParseTargetGroupsYAML(std::string_view text);

}  // namespace quorv::discovery::prometheus

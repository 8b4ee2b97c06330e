#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/labels/relabel_config.h"
#include "scrape/relabel/regexp.h"

namespace quorv::relabel {

class RegexCache;

enum class Action : uint8_t {
  kReplace,
  kKeep,
  kDrop,
  kKeepEqual,
  kDropEqual,
  kHashMod,
  kLabelMap,
  kLabelDrop,
  kLabelKeep,
  kLowercase,
  kUppercase,
};

// The lower-case name: "replace", "keep", "drop", "keepequal", "dropequal", "hashmod", "labelmap", "labeldrop",
// "labelkeep", "lowercase", "uppercase".
std::string_view ActionName(Action a);
// One of the eleven names in any letter case. The empty text fails with "relabel action cannot be empty", any
// other text with "unknown relabel action %q".
Result<Action> ParseAction(std::string_view name);

// One relabel rule as the engine applies it, with every default filled in. NewConfig makes one from the
// configuration's record; readers of Prometheus scrape_configs fill one and check it with ValidateRelabelConfig.
struct Config {
  // Absent and empty differ only to validation (labeldrop and labelkeep refuse any list).
  std::optional<std::vector<std::string>> source_labels;
  std::string separator = ";";
  Regexp regex = MatchAllRegexp();
  uint64_t modulus = 0;
  std::string target_label;
  std::string replacement = "$1";
  Action action = Action::kReplace;

  const std::vector<std::string>& SourceLabels() const {
    static const std::vector<std::string> none;
    return source_labels ? *source_labels : none;
  }
};

// The first failing check of the rule, or none.
Result<void> ValidateRelabelConfig(const Config& c);

// The engine's rule for a configured one: the defaults (separator ";", regex "(.*)", replacement "$1", action
// "replace", modulus 0) for every member left empty, then validation. The regex is compiled through cache when
// one is given. An action outside the eleven names is refused here, so no rule that reaches the engine is
// unknown to it.
Result<Config> NewConfig(const labels::Configuration& c, RegexCache* cache = nullptr);

// Matches target templates: a label name in which $1, ${1}, $name or ${name} may stand for parts of the name.
bool IsValidTargetTemplate(std::string_view s);

}  // namespace quorv::relabel

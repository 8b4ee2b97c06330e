#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

// The Kubernetes label and field selector syntax, as the API server reads the labelSelector and fieldSelector
// query parameters. Used to check configured selectors before they are sent.
namespace quorv::config {

struct LabelRequirement {
  enum class Operator {
    kEquals,
    kDoubleEquals,
    kNotEquals,
    kIn,
    kNotIn,
    kExists,
    kDoesNotExist,
    kGreaterThan,
    kLessThan
  };
  std::string key;
  Operator op = Operator::kExists;
  std::vector<std::string> values;
};

// "k=v", "k==v", "k!=v", "k in (a,b)", "k notin (a,b)", "k", "!k", "k>1", "k<1", joined by commas (AND). Keys are
// qualified names ("prefix/name"), values label values. The empty text selects everything (no requirement).
Result<std::vector<LabelRequirement>> ParseLabelSelector(std::string_view selector);

struct FieldRequirement {
  enum class Operator { kEquals, kDoubleEquals, kNotEquals };
  std::string field;
  Operator op = Operator::kEquals;
  std::string value;  // unescaped
};

// "f=v", "f==v", "f!=v" joined by commas; "\\", "\," and "\=" escape in values. The empty text selects everything.
Result<std::vector<FieldRequirement>> ParseFieldSelector(std::string_view selector);

}  // namespace quorv::config

#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/labels/labels.h"

// The JSON and YAML forms of a label set: one object (mapping) member per label, name to value.
namespace quorv::labels {

// {"a":"1","b":"2"} in ascending name order; <, > and & are written as \u003c, \u003e and \u0026, as Go's
// encoder does, so that the text can be embedded in HTML pages.
std::string MarshalJSON(const Labels& ls);
// An object of texts, in any order; the result owns its texts and is sorted.
Result<Labels> UnmarshalJSON(std::string_view json);

YAML::Node MarshalYAML(const Labels& ls);
// A mapping of texts (a null node is the empty set).
Result<Labels> UnmarshalYAML(const YAML::Node& node);

}  // namespace quorv::labels

#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace YAML {
class Node;
}

namespace quorv::config {

// Parses the first YAML document of text into a node tree, strictly: a syntax error fails with
// "yaml: line N, column C: <reason>", and a key repeated within one mapping (after decoding, so "1" and "0x1" are
// the same key) fails with "yaml: unmarshal errors:\n  line N: key \"k\" already set in map". Documents after a
// "---" separator are not read. An empty document, or one of only comments, gives a null node.
Result<YAML::Node> ParseYAMLStrict(std::string_view text);

// Writes a node tree back out as block-style YAML: comments and the source's layout are gone, aliases are expanded
// and merge keys ("<<") are resolved (explicit keys win). Scalars stay as they read: a plain scalar is written as
// it was; a string that would read back as something else (a quoted "5" or "true") is double-quoted, any other
// string is written plain, as Go's YAML writer does. A null tree gives "null\n".
Result<std::string> WriteYAML(const YAML::Node& node);

// A node tree as JSON, scalars resolved (null, booleans, numbers, strings); keys are their texts.
nlohmann::json YAMLToJSON(const YAML::Node& node);

}  // namespace quorv::config

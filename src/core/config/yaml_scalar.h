#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace YAML {
class Node;
}

namespace quorv::config {

// A YAML scalar resolved by the YAML 1.1 rules that Go's yaml.v2 applies: plain scalars may be null ("~", "null",
// "Null", "NULL", empty), booleans ("y", "yes", "true", "on", "n", "no", "false", "off" in their lower, capitalised
// and upper forms), integers (sign, "0x", "0o", "0b" and leading-zero octal prefixes, underscores ignored), floats
// (".inf", ".nan", decimal and exponent forms) or strings. Quoted and block scalars, and scalars tagged !!str,
// are always strings.
struct ResolvedScalar {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;   // kInt
  uint64_t u = 0;  // kUint: integers above the signed range
  double f = 0;    // kFloat
  // The short tag for messages: "!!null", "!!bool", "!!int", "!!float", "!!str", or a custom tag as written.
  std::string tag;
  // Set when an explicit tag cannot hold the text (Go's "cannot decode !!str `x` as a !!int").
  std::string tag_error;
};

// Resolution of an untagged plain scalar.
ResolvedScalar ResolvePlain(std::string_view text);

// Resolution of a node: null nodes, scalars with their style and explicit tags. Maps and sequences give kind kNull
// with the tag "!!map" or "!!seq".
ResolvedScalar Resolve(const YAML::Node& node);

// True when the text, written as a plain scalar, reads back as a string (not null, boolean or number).
bool PlainReadsAsString(std::string_view text);

// An identity of a mapping key for duplicate detection: keys that decode to the same value are the same key
// ("1" and "0x1", "yes" and "true"), as in a Go map of decoded keys.
std::string KeyIdentity(const YAML::Node& key);

}  // namespace quorv::config

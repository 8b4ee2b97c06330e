#include "core/config/raw_yaml.h"

#include <yaml-cpp/yaml.h>

#include "core/config/yaml_tree.h"

namespace quorv::config {

RawYAML::RawYAML(const YAML::Node& node) : node_(std::make_shared<const YAML::Node>(node)) {}

YAML::Node RawYAML::Node() const { return node_ ? *node_ : YAML::Node(); }

std::string RawYAML::Text() const {
  if (!node_) return "null\n";
  auto text = WriteYAML(*node_);
  return text ? *text : std::string();
}

}  // namespace quorv::config

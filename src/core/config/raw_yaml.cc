#include "core/config/raw_yaml.h"

#include <yaml-cpp/yaml.h>

#include "core/config/yaml_tree.h"

namespace quorv::config {

struct RawYAML::Kept {
  std::string text;
  int line_offset = 0;
  YAML::Node node;  // only when the subtree could not be written as text
};

RawYAML::RawYAML(const YAML::Node& node) {
  auto kept = std::make_shared<Kept>();
  auto text = WriteYAML(node);
  if (text) {
    kept->text = std::move(*text);
    // The writer lays a subtree out line for line as it does inside its document.
    kept->line_offset = node.Mark().is_null() ? 0 : node.Mark().line;
  } else {
    kept->node = node;
  }
  kept_ = std::move(kept);
}

YAML::Node RawYAML::Node() const {
  if (!kept_) return YAML::Node();
  if (kept_->text.empty()) return kept_->node;
  auto node = ParseYAMLStrict(kept_->text);
  return node ? *node : YAML::Node();
}

int RawYAML::LineOffset() const { return kept_ ? kept_->line_offset : 0; }

std::string RawYAML::Text() const {
  if (!kept_) return "null\n";
  if (!kept_->text.empty()) return kept_->text;
  auto text = WriteYAML(kept_->node);
  return text ? *text : std::string();
}

}  // namespace quorv::config

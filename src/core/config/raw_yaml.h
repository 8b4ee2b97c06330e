#pragma once

#include <memory>
#include <string>

namespace YAML {
class Node;
}

namespace quorv::config {

// A YAML subtree kept as it was decoded, for sections whose format another component reads later (the Prometheus
// scrape configurations). Any content is accepted; line marks are those of the re-written document.
// Copies share the subtree.
class RawYAML {
 public:
  RawYAML() = default;
  explicit RawYAML(const YAML::Node& node);

  bool empty() const { return node_ == nullptr; }
  // The subtree (a handle sharing the decoded tree, which nothing changes); a null node when empty.
  YAML::Node Node() const;
  // The subtree written as YAML (block style), "null" when empty.
  std::string Text() const;

 private:
  std::shared_ptr<const YAML::Node> node_;
};

}  // namespace quorv::config

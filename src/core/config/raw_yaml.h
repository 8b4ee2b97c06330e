#pragma once

#include <memory>
#include <string>

namespace YAML {
class Node;
}

namespace quorv::config {

// A YAML subtree kept as it was decoded, for sections whose format another component reads later (the Prometheus
// scrape configurations). Any content is accepted. It is kept as text: a node would keep the whole decoded
// document alive, which for a configuration with thousands of static targets is many times its text.
// Copies share the text.
class RawYAML {
 public:
  RawYAML() = default;
  explicit RawYAML(const YAML::Node& node);

  bool empty() const { return kept_ == nullptr; }
  // The subtree, parsed anew at every call; a null node when empty. Its line marks count from its own first line:
  // add LineOffset() for the lines of the re-written document it was decoded from.
  YAML::Node Node() const;
  int LineOffset() const;
  // The subtree written as YAML (block style), "null" when empty.
  std::string Text() const;

 private:
  struct Kept;
  std::shared_ptr<const Kept> kept_;
};

}  // namespace quorv::config

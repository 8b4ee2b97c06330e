#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "wire/slimspan/slim_span.h"

// The collector's default labels on every span batch.
namespace quorv::traces::convert {

using wire::slimspan::Tag;

class SpansDecorator {
 public:
  virtual ~SpansDecorator() = default;
  // Adds the extra tags to tags, which it may extend.
  virtual void AddExtraTags(std::vector<Tag>& tags) const = 0;
};

// Adds each default label whose name no tag carries yet, as a string tag; a resource's own value stands.
struct DefaultLabelsDecorator final : SpansDecorator {
  DefaultLabelsDecorator(log::Logger l, std::map<std::string, std::string> tags)
      : logger(std::move(l)), default_tags(std::move(tags)) {}

  void AddExtraTags(std::vector<Tag>& tags) const override;

  log::Logger logger;
  std::map<std::string, std::string> default_tags;
};

}  // namespace quorv::traces::convert

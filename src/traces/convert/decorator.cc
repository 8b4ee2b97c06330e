/*
 * Appends the default labels that a batch's tags lack, in name order after the existing tags.
 */
#include "traces/convert/decorator.h"

#include <algorithm>

#include "traces/convert/tags.h"

namespace quorv::traces::convert {

void DefaultLabelsDecorator::AddExtraTags(std::vector<Tag>& tags) const {
  if (default_tags.empty()) return;
  tags.reserve(tags.size() + default_tags.size());
  for (const auto& [name, value] : default_tags) {
    // Only the key is compared, so a tag of another type also blocks the default.
    bool present = std::any_of(tags.begin(), tags.end(), [&name](const Tag& t) { return TagKey(t) == name; });
    if (!present) tags.push_back(StringTag(name, value));
  }
}

}  // namespace quorv::traces::convert

#pragma once

#include <span>
#include <utility>
#include <vector>

namespace quorv::datadog {

inline constexpr char keyValueSeparator = ':';
// Characters of a normalised tag, and bytes of a tag that is accepted as already normalised.
inline constexpr int maxTagLength = 200;

// Datadog's tag normalisation, in place. The cuts buffer (the stretches of a tag that become one '_') is lent
// by the owner so that normalising allocates nothing; a Normalizer serves one task at a time.
class Normalizer {
 public:
  explicit Normalizer(std::vector<std::pair<int, int>>* cuts_buffer) : cuts_buffer_(cuts_buffer) {}

  // Lower-cases letters, drops everything before the first letter, turns each run of illegal characters into
  // one '_' (dropped at the end) and keeps at most 200 characters. Returns a view into tag's storage.
  std::span<char> NormalizeTag(std::span<char> tag);

 private:
  std::vector<std::pair<int, int>>* cuts_buffer_;
};

Normalizer NewNormalizerWithBuffer(std::vector<std::pair<int, int>>* cuts_buffer);

}  // namespace quorv::datadog

#pragma once

#include <array>
#include <span>
#include <utility>
#include <vector>

namespace quorv::sanitize {

// Replaces single bytes by single bytes in place. Where one byte is listed twice, the first pair wins.
class ByteReplacer {
 public:
  explicit ByteReplacer(const std::vector<std::pair<char, char>>& pairs);

  void ReplaceInPlace(std::span<char> b) const {
    for (char& c : b) c = static_cast<char>(table_[static_cast<unsigned char>(c)]);
  }

 private:
  std::array<unsigned char, 256> table_{};
};

}  // namespace quorv::sanitize

#include "base/sanitize/byte_replacer.h"

namespace quorv::sanitize {

ByteReplacer::ByteReplacer(const std::vector<std::pair<char, char>>& pairs) {
  for (int i = 0; i < 256; ++i) table_[i] = static_cast<unsigned char>(i);
  // Walk backwards so that earlier pairs overwrite later ones.
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    table_[static_cast<unsigned char>(it->first)] = static_cast<unsigned char>(it->second);
  }
}

}  // namespace quorv::sanitize

/*
 * Walks the input once, copying allowed ASCII bytes and stepping over anything else by its decoded
 * length.
 */
#include "base/labels/sanitize.h"

#include "base/sanitize/unicode.h"

namespace quorv::labels {

std::string SanitizeLabelName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back('_');
    const sanitize::DecodedRune d = sanitize::DecodeRune(std::span<const char>(s.data() + i, s.size() - i));
    // Advances at least one byte, since a size of zero would keep the loop on the same spot
    // forever.
    i += static_cast<size_t>(d.size > 0 ? d.size : 1);
  }
  return out;
}

}  // namespace quorv::labels

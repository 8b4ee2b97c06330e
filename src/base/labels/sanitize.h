#pragma once

#include <string>
#include <string_view>

namespace quorv::labels {

// s with every character that is not an ASCII letter, digit or underscore replaced by one underscore. A character
// is a whole UTF-8 sequence (a two-byte letter gives one underscore); a byte that starts no valid sequence counts
// as one character. app.kubernetes.io/name gives app_kubernetes_io_name.
std::string SanitizeLabelName(std::string_view s);

}  // namespace quorv::labels

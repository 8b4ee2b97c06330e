#pragma once

#include <string>
#include <string_view>

// Case mapping of label values, character by character with Unicode's simple mappings. ASCII texts take a byte
// loop; in other texts a byte that starts no valid UTF-8 sequence becomes U+FFFD, as Go's strings package does,
// so results agree with Prometheus.
namespace quorv::relabel {

// s itself when nothing changes, else the mapped text written into scratch.
std::string_view ToLower(std::string_view s, std::string& scratch);
std::string_view ToUpper(std::string_view s, std::string& scratch);

char32_t ToUpperRune(char32_t r);

}  // namespace quorv::relabel

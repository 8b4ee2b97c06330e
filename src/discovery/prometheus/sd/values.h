#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Value rules the discovery mechanisms share when they turn what a peer reports into labels.
namespace quorv::discovery::prometheus::sd {

// A label name made from a key the peer chose (a tag, a metadata key): every code point outside [a-zA-Z0-9_]
// becomes one "_" ("é" is one code point, so one "_"). Bytes that are not valid UTF-8 count one each.
std::string SanitizeLabelName(std::string_view name);

// "host:port", with the host in brackets when it holds a ':' ("[::1]:80"); an empty host gives ":port".
std::string JoinHostPort(std::string_view host, std::string_view port);
inline std::string JoinHostPort(std::string_view host, int64_t port) {
  return JoinHostPort(host, std::to_string(port));
}

// The list joined by sep with sep at both ends as well (",a,b,"), so that a pattern like ".*,prod,.*" needs no
// position logic; an empty list gives sep twice.
std::string JoinTags(const std::vector<std::string>& list, std::string_view sep);

}  // namespace quorv::discovery::prometheus::sd

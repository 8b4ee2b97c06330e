#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorv::discovery::prometheus::sd {

// A key from the source (a tag, a metadata or label key) made into a label-name suffix: every code point outside
// [a-zA-Z0-9_] becomes one "_". Nothing else changes: case stays, a leading digit stays. Bytes that are not valid
// UTF-8 count as one code point each.
std::string SanitizeLabelName(std::string_view name);

// "host:port", the host in brackets when it holds a ":" (an IPv6 address); an empty host gives ":port".
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);

// The list joined by sep with sep at both ends (",a,b,"), so that a regular expression finds an item without
// caring where it stands. Empty for an empty list.
std::string JoinTags(std::span<const std::string> list, std::string_view sep);

}  // namespace quorv::discovery::prometheus::sd

#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorv::discovery::prometheus::sd {

// A name taken from a discovery source (a tag, a label key) made fit for a label name: every code point outside
// [a-zA-Z0-9_] becomes one "_" ("é" is one code point, so one "_"; a byte that is not valid UTF-8 counts as one).
std::string SanitizeLabelName(std::string_view name);

// "host:port", with a host holding ":" wrapped in brackets ("[::1]:80").
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, long long port);

// The items joined with sep and wrapped in it (",a,b,"; ",," for none), so that a regular expression needs no position
// logic.
std::string JoinTags(std::span<const std::string> tags, std::string_view sep);

}  // namespace quorv::discovery::prometheus::sd

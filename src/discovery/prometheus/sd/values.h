#pragma once

#include <string>
#include <string_view>
#include <vector>

// Value rules that the discovery mechanisms share when they turn what a source sends into meta labels.
namespace quorv::discovery::prometheus::sd {

// A tag, label or metadata key made into a label name: every code point outside [a-zA-Z0-9_] becomes one '_' (a
// multi-byte character gives a single underscore; a byte that is not valid UTF-8 counts as one code point). A
// leading digit and the case stay: the mechanism's prefix makes the name valid.
std::string SanitizeLabelName(std::string_view name);

// host:port, with the host in brackets when it holds a ':' (an IPv6 address).
std::string JoinHostPort(std::string_view host, int port);

// The list wrapped in the separator, "<sep>a<sep>b<sep>", so a regular expression can find an item wherever it
// sits; "" for an empty list.
std::string JoinTags(const std::vector<std::string>& list, std::string_view sep);

}  // namespace quorv::discovery::prometheus::sd

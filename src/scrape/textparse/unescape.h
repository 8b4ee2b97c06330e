#pragma once

#include <string>
#include <string_view>

// Unescaping of quoted label values and help texts. Both scan left to right without overlapping matches; a backslash
// before any other byte stays as written, backslash included.
namespace quorv::textparse {

// Label values (and OpenMetrics help texts): \" gives ", \\ gives \, \n gives a line feed. Appends to out.
void AppendUnescapedLabelValue(std::string& out, std::string_view s);

// Prometheus text help texts: \\ gives \, \n gives a line feed; \" stays as written. Appends to out.
void AppendUnescapedHelp(std::string& out, std::string_view s);

}  // namespace quorv::textparse

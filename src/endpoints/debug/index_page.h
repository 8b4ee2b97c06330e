#pragma once

#include <string>
#include <string_view>

// Helpers of the debug index page.
namespace quorv::endpoints::debug {

// Text escaped for HTML element content and quoted attribute values.
std::string EscapeHTML(std::string_view s);
// True when every character is a tab, a line feed, a carriage return or one of 32 to 127.
bool IsPlainText(std::string_view s);

}  // namespace quorv::endpoints::debug

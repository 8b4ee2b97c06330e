/*
 * Copies the runs between backslashes and replaces the escapes it knows, with one template serving
 * both label values and help texts.
 */
#include "scrape/textparse/unescape.h"

#include <cstring>

namespace quorv::textparse {
namespace {

template <bool kQuote>
void AppendUnescaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const void* bs = std::memchr(s.data() + i, '\\', s.size() - i);
    size_t j = bs ? static_cast<size_t>(static_cast<const char*>(bs) - s.data()) : s.size();
    out.append(s.data() + i, j - i);
    if (j >= s.size()) return;
    if (j + 1 < s.size()) {
      char c = s[j + 1];
      if (c == '\\' || (kQuote && c == '"')) {
        out += c;
        // Skipping both bytes keeps an escaped backslash from starting a second escape: the four
        // characters a\\n become a\n, still a backslash and a letter n.
        i = j + 2;
        continue;
      }
      if (c == 'n') {
        out += '\n';
        i = j + 2;
        continue;
      }
    }
    out += '\\';
    i = j + 1;
  }
}

}  // namespace

void AppendUnescapedLabelValue(std::string& out, std::string_view s) { AppendUnescaped<true>(out, s); }

void AppendUnescapedHelp(std::string& out, std::string_view s) { AppendUnescaped<false>(out, s); }

}  // namespace quorv::textparse

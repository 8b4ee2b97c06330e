// Patterns and inputs for the full-match automaton: the input is split at the first newline into a pattern and a
// text. Whatever compiles must agree with RE2's anchored full match on well-formed UTF-8 text, and Match must agree
// with MatchString; nothing may crash, whatever the pattern.
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/sanitize/unicode.h"
#include "endpoints/dfa/regexp.h"

namespace {

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto d = quorv::sanitize::DecodeRune(std::span<const char>(s.data(), s.size()));
    if (d.Invalid()) return false;
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string pattern(in.substr(0, nl));
  std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (pattern.size() > 200) return 0;  // the size limits bound the work; long patterns only slow the run
  auto re = quorv::endpoints::dfa::New(pattern);
  if (!re) return 0;
  bool m = re->MatchString(text);
  if (m != re->Match(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) std::abort();
  if (ValidUTF8(text)) {
    RE2::Options o;
    o.set_log_errors(false);
    RE2 oracle(pattern, o);
    if (oracle.ok() && m != RE2::FullMatch(re2::StringPiece(text.data(), text.size()), oracle)) {
      std::fprintf(stderr, "pattern %s: automaton %d, RE2 %d\n", pattern.c_str(), m, !m);
      std::abort();
    }
  }
  return 0;
}

/*
 * Replaces environment references in a text in one left-to-right pass. ExpandEnv copies the
 * literal run up to the next dollar sign, works out a name, an optional default and the end of the
 * reference, then appends the value and resumes after that end. The lookup is passed in, with
 * ProcessEnvLookup as the version that reads the real environment. The size limits apply to single
 * references and values, not to the whole result.
 */
#include "core/config/expand.h"

#include <cstdlib>
#include <string>

#include "core/config/enum_words.h"

namespace quorv::config {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

Error ShortSource() { return errors::New("transform: short source buffer"); }
Error ShortDestination() { return errors::New("transform: short destination buffer"); }

}  // namespace

std::optional<std::string> ProcessEnvLookup(std::string_view name) {
  // The copy supplies the terminating zero that getenv needs and a string_view does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::string> ExpandEnv(std::string_view text, const EnvLookup& lookup) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, dollar - i));
    if (dollar + 1 >= n) {  // a trailing "$" stays
      out += '$';
      break;
    }
    const char next = text[dollar + 1];
    if (next == '$') {
      out += '$';
      // Skips both signs, so "$$A" yields the literal "$A" and no lookup.
      i = dollar + 2;
      continue;
    }
    std::string name;
    std::optional<std::string_view> def;
    size_t end = 0;  // first byte after the reference
    if (next == '{') {
      size_t close = text.find('}', dollar + 2);
      if (close == std::string_view::npos) {
        // Kept as written, but only when the rest fits the read window together with the look for its end.
        if (n - dollar >= kExpandWindow) return Fail(ShortSource());
        out.append(text.substr(dollar));
        break;
      }
      // Counts from the dollar sign through the closing brace: 4096 bytes pass, 4097 fail.
      if (close + 1 - dollar > kExpandWindow) return Fail(ShortSource());
      std::string_view inner = text.substr(dollar + 2, close - dollar - 2);
      // Only the first colon separates, so "${A:b:c}" has the name A and the default "b:c".
      size_t colon = inner.find(':');
      if (colon == std::string_view::npos) {
        name = std::string(inner);
      } else {
        name = std::string(inner.substr(0, colon));
        def = inner.substr(colon + 1);
      }
      end = close + 1;
    } else if (IsNameStart(next)) {
      size_t j = dollar + 1;
      while (j < n && IsNameChar(text[j])) ++j;
      // The name's end is only known once the byte after it (or the end of the text) has been seen.
      if (j - dollar >= kExpandWindow) return Fail(ShortSource());
      name = std::string(text.substr(dollar + 1, j - dollar - 1));
      end = j;
    } else {
      out += '$';
      // Steps over the dollar sign alone; in "$5" the 5 is copied with the next literal run.
      i = dollar + 1;
      continue;
    }
    std::string value;
    // An empty lookup function makes every variable count as unset. A variable set to the empty
    // text still takes this branch, because the optional holds a value.
    if (auto v = lookup ? lookup(name) : std::nullopt) {
      value = std::move(*v);
    } else if (def && !def->empty()) {
      // Two quote characters are the way to ask for an empty default; "${A:}" with A unset fails
      // below, just like "${A}".
      value = *def == "\"\"" ? std::string() : std::string(*def);
    } else {
      return Fail(errors::Errorf("default is empty for {} (use \"\" for empty string)", GoQuote(name)));
    }
    if (value.size() > kExpandWindow) return Fail(ShortDestination());
    out += value;
    i = end;
  }
  return out;
}

}  // namespace quorv::config

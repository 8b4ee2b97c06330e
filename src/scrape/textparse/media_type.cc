/*
 * Reduces a Content-Type header to its lower-cased media type while checking that everything after
 * it is well formed. The text is cut at the first semicolon: the left part goes through CheckType,
 * and the right part is eaten one parameter at a time by ConsumeMediaParam, which builds on
 * ConsumeToken and ConsumeValue. Each helper takes a view and hands back the unread rest, so
 * progress lives in the views and not in shared state.
 */
#include "scrape/textparse/media_type.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <utility>

namespace quorv::textparse {
namespace {

bool IsTSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=': return true;
    default: return false;
  }
}

// Printable ASCII without the space and the separators. Bytes from 0x7f up are refused, so no part
// of a multi-byte UTF-8 character can be in a token.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Unlike TrimSpace this leaves line breaks in place, so one standing between the parts of a
// parameter makes the parameter malformed.
std::string_view TrimLeftBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A leading token and the rest.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  size_t n = 0;
  while (n < v.size() && IsTokenChar(v[n])) ++n;
  return {v.substr(0, n), v.substr(n)};
}

// A token or a quoted string (with backslash escapes of special characters). ok is false when neither is there.
bool ConsumeValue(std::string_view v, std::string& value, std::string_view& rest) {
  // On failure value may already hold part of the text, but rest is untouched.
  if (v.empty()) return false;
  if (v[0] != '"') {
    auto [tok, r] = ConsumeToken(v);
    if (tok.empty()) return false;
    value.assign(tok);
    rest = r;
    return true;
  }
  value.clear();
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      rest = v.substr(i + 1);
      return true;
    }
    // A backslash is dropped only before a separator: \" gives a quote, while in "C:\dev" the
    // backslash stays because "d" is not special.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      value += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    value += c;
  }
  // The closing quote never came.
  return false;
}

// "; key=value". ok is false for a malformed parameter.
bool ConsumeMediaParam(std::string_view v, std::string& key, std::string& value, std::string_view& rest) {
  // Blanks may stand around the semicolon and the equals sign. The key is lower-cased so that
  // duplicates are found whatever their case; the value keeps its case.
  std::string_view r = TrimLeftBlanks(v);
  if (r.empty() || r[0] != ';') return false;
  r = TrimLeftBlanks(r.substr(1));
  auto [k, after] = ConsumeToken(r);
  if (k.empty()) return false;
  key = Lower(k);
  r = TrimLeftBlanks(after);
  if (r.empty() || r[0] != '=') return false;
  r = TrimLeftBlanks(r.substr(1));
  std::string_view after_value;
  if (!ConsumeValue(r, value, after_value)) return false;
  rest = after_value;
  return true;
}

// Takes the type without its parameters. "text/plain" splits into "text", "/plain", "plain" and an
// empty rest. A lone "text" without a slash passes, but "text /plain" fails because a blank stands
// where the slash must be.
Error CheckType(std::string_view t) {
  auto [first, rest] = ConsumeToken(t);
  if (first.empty()) return errors::Plain("mime: no media type");
  if (rest.empty()) return {};
  if (rest[0] != '/') return errors::Plain("mime: expected slash after first token");
  auto [sub, after] = ConsumeToken(rest.substr(1));
  if (sub.empty()) return errors::Plain("mime: expected token after slash");
  if (!after.empty()) return errors::Plain("mime: unexpected content after media subtype");
  return {};
}

}  // namespace

MediaType ParseMediaType(std::string_view content_type) {
  size_t semi = content_type.find(';');
  std::string_view base = semi == std::string_view::npos ? content_type : content_type.substr(0, semi);
  std::string type = Lower(TrimSpace(base));
  if (Error err = CheckType(type)) return {std::string(), err};

  // The semicolon stays in v, since ConsumeMediaParam expects each parameter to begin with one.
  std::string_view v = semi == std::string_view::npos ? std::string_view() : content_type.substr(semi);
  // A Content-Type has a parameter or two, mostly short: checking them for duplicates allocates nothing.
  absl::InlinedVector<std::pair<std::string, std::string>, 4> seen;
  std::string key, value;
  while (true) {
    v = TrimLeftBlanks(v);
    if (v.empty()) break;
    std::string_view rest;
    // v moves on only after success, so on failure it still begins at the offending semicolon for
    // the test below.
    if (!ConsumeMediaParam(v, key, value, rest)) {
      // A trailing semicolon is forgiven.
      if (TrimSpace(v) == ";") break;
      return {type, errors::Plain("mime: invalid media parameter")};
    }
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& kv) { return kv.first == key; });
    // A repeated parameter is accepted when its value is identical byte for byte: "a=1; A=1"
    // passes and "a=1; a=2" fails, this time without returning the type.
    if (it != seen.end() && it->second != value)
      return {std::string(), errors::Plain("mime: duplicate parameter name")};
    if (it == seen.end()) seen.emplace_back(key, value);
    v = rest;
  }
  return {type, {}};
}

}  // namespace quorv::textparse

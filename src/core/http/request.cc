/*
 * Turns the target of a request into the fields that routing and handlers read, and builds escaped
 * paths for the way back. SetTarget splits the target and decodes the path, but keeps the query
 * raw; Query decodes it afresh on each call, and QueryValue searches that result. EscapePath and
 * PathWithQuery do the reverse for a redirect.
 */
#include "core/http/request.h"

namespace quorv::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '%', '?' and '#' are not kept, so a decoded path that holds them cannot be misread once escaped:
// "/a?b" becomes "/a%3Fb".
bool KeepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '/':
    case ':':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

}  // namespace

// The first of several equal names wins. The view points into params_, so it must not be used
// after a later Add or once the Params is gone.
std::string_view Params::ByName(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%4" fails here (0 + 2 >= 2), while "%41" passes and gives 4
      // * 16 + 1 = 65, 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The unsigned type keeps the table index in 0..15 for bytes above 127: 0xC3 gives 12 and 3,
  // "%C3".
  for (unsigned char c : path) {
    if (KeepInPath(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string PathWithQuery(const Request& request, std::string_view path) {
  std::string location = EscapePath(path);
  // The query is still encoded; escaping it again would turn "%20" into "%2520".
  if (!request.raw_query.empty()) location += "?" + request.raw_query;
  return location;
}

// The fields are assigned only after the checks have passed, so a failure leaves the request as it
// was.
Result<void> Request::SetTarget(std::string_view t) {
  std::string_view original = t;
  // The absolute form ("http://host/path"), which servers must accept: the path is what routes.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && EqualFold(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      auto slash = t.find_first_of("/?");
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      if (t[0] == '?') return Fail(errors::Plain("invalid request target"));
      break;
    }
  }
  if (t.empty() || t[0] != '/') {
    // Only the origin form is served; "*" belongs to OPTIONS and is kept as the path.
    if (t != "*") return Fail(errors::Plain("invalid request target"));
  }
  std::string_view raw_path = t;
  std::string_view query;
  if (auto q = t.find('?'); q != std::string_view::npos) {
    raw_path = t.substr(0, q);
    query = t.substr(q + 1);
  }
  if (auto h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  // Decoding comes after the split, so "/a%3Fb?x=1" gives the path "/a?b" and the query "x=1".
  auto decoded = Unescape(raw_path, false);
  if (!decoded) return Fail(errors::Plain("invalid URL escape in request target"));
  target = std::string(original);
  path = std::move(*decoded);
  raw_query = std::string(query);
  return {};
}

std::vector<std::pair<std::string, std::string>> Request::Query() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    std::string_view pair = rest;
    if (auto amp = rest.find('&'); amp != std::string_view::npos) {
      pair = rest.substr(0, amp);
      rest = rest.substr(amp + 1);
    } else {
      rest = {};
    }
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    // Only the first '=' separates: "a=b=c" is the key "a" with "b=c", and a bare "a" has an empty
    // value.
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // Decoded only now, so that "%26" or "%3D" within a value does not split it.
    auto k = Unescape(key, true);
    auto v = Unescape(value, true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string Request::QueryValue(std::string_view key) const {
  for (auto& [k, v] : Query()) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace quorv::http

/*
 * Decodes simdjson DOM values by Go's JSON rules: Parse yields the root element, Field picks a
 * member, and the typed readers copy a value into the caller's storage or fail with a message
 * worded like Go's. Elements point into the parser's buffers, so the parser must outlive them and
 * must not parse again while they are in use. On null the scalar readers leave their output as it
 * was, while Strings and StringMap empty theirs first.
 */
#include "discovery/prometheus/sd/go_json.h"

#include <algorithm>

#include "core/http/headers.h"
#include "core/http/oauth2.h"

namespace quorv::discovery::prometheus::sd::gojson {
namespace {

std::string_view Kind(Element e) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::ARRAY: return "array";
    case T::OBJECT: return "object";
    case T::STRING: return "string";
    case T::BOOL: return "bool";
    case T::NULL_VALUE: return "null";
    // Signed, unsigned and floating values all land here, since JSON itself knows a single number
    // kind.
    default: return "number";
  }
}

Error TypeError(Element e, std::string_view what, std::string_view go_type) {
  return errors::Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", Kind(e), what, go_type);
}

bool IsNull(Element e) { return e.type() == simdjson::dom::element_type::NULL_VALUE; }

}  // namespace

Result<Element> Parse(simdjson::dom::parser& parser, std::string_view body) {
  Element doc;
  if (auto err = parser.parse(body.data(), body.size()).get(doc); err) {
    return Fail(errors::Errorf("invalid JSON: {}", simdjson::error_message(err)));
  }
  return doc;
}

std::optional<Element> Field(Element obj, std::string_view key) {
  simdjson::dom::object o;
  // The getter returns an error code, so true means obj is not an object; null takes this exit
  // too.
  if (obj.get_object().get(o)) return std::nullopt;
  std::optional<Element> found;
  for (auto kv : o) {
    // There is no break on a match because a later one must win: looking up "a" in {"A":1,"a":2}
    // gives 2.
    if (http::EqualFold(kv.key, key)) found = kv.value;
  }
  return found;
}

Result<void> String(Element e, std::string& out, std::string_view what) {
  if (IsNull(e)) return {};
  std::string_view s;
  if (e.get_string().get(s)) return Fail(TypeError(e, what, "string"));
  out.assign(s);
  return {};
}

Result<void> Int(Element e, int64_t& out, std::string_view what) {
  if (IsNull(e)) return {};
  int64_t v = 0;
  // Fails for 1.5 and for integers beyond the int64 range as well, not just for other JSON kinds.
  if (e.get_int64().get(v)) return Fail(TypeError(e, what, "int"));
  out = v;
  return {};
}

Result<void> Bool(Element e, bool& out, std::string_view what) {
  if (IsNull(e)) return {};
  bool v = false;
  if (e.get_bool().get(v)) return Fail(TypeError(e, what, "bool"));
  out = v;
  return {};
}

Result<void> Strings(Element e, std::vector<std::string>& out, std::string_view what) {
  out.clear();
  if (IsNull(e)) return {};
  simdjson::dom::array a;
  if (e.get_array().get(a)) return Fail(TypeError(e, what, "[]string"));
  out.reserve(a.size());
  for (Element item : a) {
    // A null item leaves this empty, so ["a",null] yields two entries, "a" and "".
    std::string s;
    if (auto ok = String(item, s, what); !ok) return ok;
    out.push_back(std::move(s));
  }
  return {};
}

Result<void> StringMap(Element e, StringPairs& out, std::string_view what) {
  out.clear();
  if (IsNull(e)) return {};
  simdjson::dom::object o;
  if (e.get_object().get(o)) return Fail(TypeError(e, what, "map[string]string"));
  for (auto kv : o) {
    std::string v;
    if (auto ok = String(kv.value, v, what); !ok) return ok;
    // The linear search keeps document order: {"a":"1","b":"2","a":"3"} gives a=3, b=2. Keys are
    // compared exactly here, unlike in Field.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == kv.key; });
    if (same != out.end()) {
      same->second = std::move(v);
    } else {
      out.emplace_back(std::string(kv.key), std::move(v));
    }
  }
  return {};
}

std::string PathSegment(std::string_view name) {
  std::string out;
  for (char c : http::QueryEscape(name)) {
    // In a path a plus stands for itself and not for a blank, so "a b", escaped as "a+b", has to
    // leave as "a%20b".
    if (c == '+') {
      out += "%20";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<void> ExpectArray(Element e, std::string_view what) {
  if (IsNull(e) || e.is_array()) return {};
  return Fail(TypeError(e, what, "array"));
}

Result<void> ExpectObject(Element e, std::string_view what) {
  if (IsNull(e) || e.is_object()) return {};
  return Fail(TypeError(e, what, "object"));
}

}  // namespace quorv::discovery::prometheus::sd::gojson

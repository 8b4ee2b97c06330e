#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"

// Reading the JSON answers of discovery peers the way their Go clients decode them: object keys match without
// case (the last matching key wins), unknown keys are ignored, a missing key or a null leaves the zero value, and a
// value of the wrong kind is an error.
namespace quorv::discovery::prometheus::sd::gojson {

using Element = simdjson::dom::element;
using StringPairs = std::vector<std::pair<std::string, std::string>>;

// The whole body as one document; the parser's buffers are reused from one call to the next.
Result<Element> Parse(simdjson::dom::parser& parser, std::string_view body);

// The value of key in obj (an object, or null: nothing), the last one whose key matches without case.
std::optional<Element> Field(Element obj, std::string_view key);

// Each decodes e into out; null leaves the zero value. what names the value in errors.
Result<void> String(Element e, std::string& out, std::string_view what);
Result<void> Int(Element e, int64_t& out, std::string_view what);
Result<void> Bool(Element e, bool& out, std::string_view what);
Result<void> Strings(Element e, std::vector<std::string>& out, std::string_view what);
// An object of strings, in document order (a key given twice keeps its last value in place).
Result<void> StringMap(Element e, StringPairs& out, std::string_view what);

// The member key of obj, decoded as above; absent leaves out untouched.
template <class T>
Result<void> Member(Element obj, std::string_view key, T& out) {
  auto f = Field(obj, key);
  if (!f) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    return String(*f, out, key);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return Int(*f, out, key);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Bool(*f, out, key);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return Strings(*f, out, key);
  } else {
    return StringMap(*f, out, key);
  }
}

// A name as one segment of a request path (query escaping, with a blank as %20).
std::string PathSegment(std::string_view name);

// Fails unless e is an array (or null, which is an empty one).
Result<void> ExpectArray(Element e, std::string_view what);
// Fails unless e is an object (or null).
Result<void> ExpectObject(Element e, std::string_view what);

}  // namespace quorv::discovery::prometheus::sd::gojson

#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/codec_traits.h"

// Reading the JSON bodies of discovery sources the way their Go peers decode them: object keys match without
// case, a missing key or a null reads as the zero value, a value of the wrong type is an error.
namespace quorv::discovery::prometheus::sd::json {

using Json = nlohmann::json;

// Thrown by the accessors below; a body parser catches it and fails its refresh with the message.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The body as JSON, or "<what>: <syntax error>".
Result<Json> Parse(std::string_view body, std::string_view what);

// The member key of obj (exact name first, then without case), or nullptr when absent or null. obj must be an
// object or null.
const Json* Field(const Json& obj, std::string_view key);
std::string String(const Json& obj, std::string_view key);
int64_t Int(const Json& obj, std::string_view key);
double Number(const Json& obj, std::string_view key);
bool Bool(const Json& obj, std::string_view key);
// An object member (an empty object when absent) and an array member (an empty array when absent).
const Json& Object(const Json& obj, std::string_view key);
const Json& Array(const Json& obj, std::string_view key);
std::vector<std::string> Strings(const Json& obj, std::string_view key);
std::map<std::string, std::string> StringMap(const Json& obj, std::string_view key);
// Fails unless j is an object or null; what names it in the error.
void ExpectObject(const Json& j, std::string_view what);

}  // namespace quorv::discovery::prometheus::sd::json

namespace quorv::discovery::prometheus::sd {

// Deep equality of configuration records, member by member as their Describe lists them, for the records that
// declare no equality of their own (the inline HTTP client settings); secrets compare by their clear text.
template <class T>
bool ConfigEqual(const T& a, const T& b);

namespace detail {

// Collects, in Describe's order, a comparison with each member of one record...
struct CollectComparisons {
  std::vector<std::function<bool(const void*)>>* out;
  template <class M>
  void operator()(std::string_view /*key*/, M& m) {
    const M* mine = &m;
    out->push_back([mine](const void* other) { return ConfigEqual(*mine, *static_cast<const M*>(other)); });
  }
};

// ... and the members of the other.
struct CollectMembers {
  std::vector<const void*>* out;
  template <class M>
  void operator()(std::string_view /*key*/, M& m) {
    out->push_back(&m);
  }
};

template <class T>
bool RecordEqual(const T& a, const T& b) {
  std::vector<std::function<bool(const void*)>> compare;
  std::vector<const void*> others;
  CollectComparisons va{&compare};
  CollectMembers vb{&others};
  // Describe takes records by reference to serve the decoder too; these visitors only read.
  Describe(va, const_cast<T&>(a));
  Describe(vb, const_cast<T&>(b));
  if (compare.size() != others.size()) return false;
  for (size_t i = 0; i < compare.size(); ++i) {
    if (!compare[i](others[i])) return false;
  }
  return true;
}

}  // namespace detail

template <class T>
bool ConfigEqual(const T& a, const T& b) {
  // Containers first: their own equality is declared for any element type.
  if constexpr (config::codec::IsOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || ConfigEqual(*a, *b));
  } else if constexpr (config::codec::IsVector<T>::value || config::codec::IsStringMap<T>::value) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if constexpr (config::codec::IsStringMap<T>::value) {
        if (ia->first != ib->first || !ConfigEqual(ia->second, ib->second)) return false;
      } else if (!ConfigEqual(*ia, *ib)) {
        return false;
      }
    }
    return true;
  } else if constexpr (requires { a == b; }) {
    return a == b;
  } else {
    return detail::RecordEqual(a, b);
  }
}

// The parts of an absolute URL, as libcurl reads it.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // as written; empty when absent
  std::string path;
  std::string query;
};

// Fails with "parse %q: <reason>" when text is no URL; a text without "://" gives its path alone.
Result<URLParts> SplitURL(std::string_view text);

}  // namespace quorv::discovery::prometheus::sd

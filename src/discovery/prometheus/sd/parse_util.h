#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "discovery/prometheus/target_group.h"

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

// A refresh's result of one group.
Result<std::vector<TargetGroup>> OneGroup(Result<TargetGroup> group);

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

#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/codec_traits.h"
#include "core/config/secret.h"
#include "core/context.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/sd/http_client.h"
#include "discovery/prometheus/sd/refresh.h"
#include "discovery/prometheus/target_group.h"

// What the cloud and vendor API mechanisms share: the deep comparison of their records, the refresh interval
// check, JSON requests and reading loosely typed JSON fields.
namespace quorv::discovery::prometheus::sd::cloud {

// Most pages one listing follows: a source that keeps linking to further pages cannot keep a refresh going.
inline constexpr size_t kMaxPages = 10000;

namespace internal {

template <class T>
void Flatten(std::string& out, const T& v);

struct FlattenMembers {
  std::string* out;
  template <class M>
  void operator()(std::string_view key, M& member) {
    *out += key;
    *out += '=';
    Flatten(*out, member);
    *out += ';';
  }
};

template <class T>
void Flatten(std::string& out, const T& v) {
  using config::codec::IsOptional;
  using config::codec::IsStringMap;
  using config::codec::IsVector;
  if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "~";
    } else {
      out += '+';
      Flatten(out, *v);
    }
  } else if constexpr (std::same_as<T, std::string>) {
    out += std::to_string(v.size()) + ':' + v;
  } else if constexpr (std::same_as<T, config::Secret>) {
    out += std::to_string(v.Reveal().size()) + ':' + v.Reveal();
  } else if constexpr (std::same_as<T, bool> || std::integral<T> || std::floating_point<T>) {
    out += std::to_string(v);
  } else if constexpr (std::same_as<T, ModelDuration>) {
    out += std::to_string(v.get().count());
  } else if constexpr (requires { v.Value(); }) {  // texts whose String() is redacted
    Flatten(out, std::string(v.Value()));
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (const auto& e : v) {
      Flatten(out, e);
      out += ',';
    }
    out += ']';
  } else if constexpr (IsStringMap<T>::value) {
    out += '{';
    for (const auto& [k, e] : v) {
      Flatten(out, k);
      out += '>';
      Flatten(out, e);
      out += ',';
    }
    out += '}';
  } else if constexpr (std::same_as<T, nlohmann::json>) {  // free-form values (oauth2 claims)
    Flatten(out, v.dump());
  } else if constexpr (config::codec::Record<T>) {
    FlattenMembers members{&out};
    Describe(members, const_cast<T&>(v));
  } else {
    Flatten(out, std::string(v.String()));
  }
}

}  // namespace internal

// Every key of a record with secrets in clear, for deep equality of configuration records whose members have no
// comparison of their own.
template <class T>
std::string Fingerprint(const T& record) {
  std::string out;
  internal::Flatten(out, record);
  return out;
}

// Sends request and decodes the answer as JSON. A status outside 2xx fails with the status and the start of the
// body; so does a body that is not JSON.
Result<nlohmann::json> DoJSON(HTTPClient& client, const core::Context& ctx, const HTTPRequest& request);

// A field as text: strings as they are, numbers in decimal, booleans as true/false; absent or null is empty.
std::string Text(const nlohmann::json& object, std::string_view key);
// A nested object, or null when the field is absent or not an object.
const nlohmann::json& Object(const nlohmann::json& object, std::string_view key);
// An array field, or an empty array when absent or not an array.
const nlohmann::json& Array(const nlohmann::json& object, std::string_view key);
// The strings of an array field (other items rendered as Text would).
std::vector<std::string> Strings(const nlohmann::json& object, std::string_view key);
// A boolean field, false when absent or not a boolean.
bool Bool(const nlohmann::json& object, std::string_view key);
// An integer field, 0 when absent, null or not a number (fractions truncated).
int64_t Integer(const nlohmann::json& object, std::string_view key);

// The refresh with any exception of the JSON library (a value of an unexpected type) turned into its error, so
// that a malformed answer fails that refresh and nothing else.
RefreshFunc Guarded(RefreshFunc refresh);

// The one group of a refresh: its targets from label maps.
TargetGroup MakeGroup(std::string source, const std::vector<std::map<std::string, std::string>>& targets);

// A body text cut for an error message.
std::string BodyExcerpt(std::string_view body);

// The value of name in a URL's query ("page" in "https://h/p?page=3&x=1"), percent-decoding not needed for the
// numbers this is used on; none when absent.
std::optional<std::string> QueryValue(std::string_view url, std::string_view name);

// Percent-encodes a query value (RFC 3986 unreserved characters stay).
std::string QueryEscape(std::string_view s);

}  // namespace quorv::discovery::prometheus::sd::cloud

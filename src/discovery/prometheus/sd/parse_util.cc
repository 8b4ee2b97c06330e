/*
 * Reads typed fields from parsed JSON and splits URLs into parts. The JSON readers all go through
 * Field, directly or by way of Object and Array: a missing or null field gives the type's empty
 * value, and a value of the wrong type throws DecodeError through TypeMismatch. Parse and SplitURL
 * report failure through Result instead, so callers of the readers must be ready for an exception
 * too.
 */
#include "discovery/prometheus/sd/parse_util.h"

#include <curl/curl.h>

#include <memory>

#include "base/strconv/quote.h"
#include "core/http/headers.h"

namespace quorv::discovery::prometheus::sd::json {
namespace {

// Never returns, which is why Int can end with a call to it. A string under "port" read by Int
// gives "cannot read string into integer field port".
[[noreturn]] void TypeMismatch(std::string_view key, std::string_view want, const Json& got) {
  throw DecodeError(std::string("cannot read ") + got.type_name() + " into " + std::string(want) + " field " +
                    std::string(key));
}

}  // namespace

Result<Json> Parse(std::string_view body, std::string_view what) {
  auto doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail(errors::Errorf("{}: invalid JSON body", what));
  return doc;
}

void ExpectObject(const Json& j, std::string_view what) {
  // Null passes, in line with Field, which finds no fields in it.
  if (!j.is_object() && !j.is_null()) TypeMismatch(what, "object", j);
}

// The pointer refers into obj and is valid only while obj lives unchanged. A null pointer means
// that the field is missing or null; callers cannot tell which.
const Json* Field(const Json& obj, std::string_view key) {
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) TypeMismatch(key, "object holding", obj);
  // An exact match settles the lookup even when its value is null: with "Port" set to 1 and "port"
  // to null, asking for "port" finds nothing.
  if (auto it = obj.find(key); it != obj.end()) return it->is_null() ? nullptr : &*it;
  // Only without an exact match are the keys compared ignoring case, one by one.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (http::EqualFold(it.key(), key)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

std::string String(const Json& obj, std::string_view key) {
  const Json* f = Field(obj, key);
  if (f == nullptr) return {};
  if (!f->is_string()) TypeMismatch(key, "string", *f);
  return f->get<std::string>();
}

int64_t Int(const Json& obj, std::string_view key) {
  const Json* f = Field(obj, key);
  if (f == nullptr) return 0;
  if (f->is_number_integer()) return f->get<int64_t>();
  if (f->is_number_unsigned()) return static_cast<int64_t>(f->get<uint64_t>());
  // Floating-point values end here too, so 3.0 is rejected although it is a whole number.
  TypeMismatch(key, "integer", *f);
}

double Number(const Json& obj, std::string_view key) {
  const Json* f = Field(obj, key);
  if (f == nullptr) return 0;
  if (!f->is_number()) TypeMismatch(key, "number", *f);
  return f->get<double>();
}

bool Bool(const Json& obj, std::string_view key) {
  const Json* f = Field(obj, key);
  if (f == nullptr) return false;
  // No conversion is tried: the string "true" and the number 1 both throw.
  if (!f->is_boolean()) TypeMismatch(key, "bool", *f);
  return f->get<bool>();
}

const Json& Object(const Json& obj, std::string_view key) {
  // Static, so that the returned reference stays valid after the call. In the other case the
  // reference points into obj, which must outlive it.
  static const Json kEmpty = Json::object();
  const Json* f = Field(obj, key);
  if (f == nullptr) return kEmpty;
  if (!f->is_object()) TypeMismatch(key, "object", *f);
  return *f;
}

const Json& Array(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json* f = Field(obj, key);
  if (f == nullptr) return kEmpty;
  if (!f->is_array()) TypeMismatch(key, "array", *f);
  return *f;
}

std::vector<std::string> Strings(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& item : Array(obj, key)) {
    if (item.is_null()) {
      // A null item keeps its place as an empty string, so "a" followed by null gives two entries,
      // not one.
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) TypeMismatch(key, "string list", item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> StringMap(const Json& obj, std::string_view key) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : Object(obj, key).items()) {
    if (v.is_null()) {
      // A null value keeps its key, unlike a null field, which Field treats as missing.
      out[k] = "";
      continue;
    }
    if (!v.is_string()) TypeMismatch(key, "string map", v);
    out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace quorv::discovery::prometheus::sd::json

namespace quorv::discovery::prometheus::sd {

Result<std::vector<TargetGroup>> OneGroup(Result<TargetGroup> group) {
  // An error passes straight through; on success the group is moved into a vector of one.
  if (!group) return Fail(group.error());
  std::vector<TargetGroup> out;
  out.push_back(std::move(*group));
  return out;
}

Result<URLParts> SplitURL(std::string_view text) {
  // A text without a scheme is a relative reference: no scheme, no host.
  if (text.find("://") == std::string_view::npos) return URLParts{.path = std::string(text)};
  // An empty authority ("http://", "http:///x") is a URL without a host.
  const auto authority = text.substr(text.find("://") + 3);
  if (authority.empty() || authority.front() == '/' || authority.front() == '?' || authority.front() == '#') {
    auto scheme = std::string(text.substr(0, text.find("://")));
    // The cast is needed because tolower is undefined for negative char values.
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return URLParts{.scheme = std::move(scheme),
                    .path = std::string(authority.substr(0, authority.find_first_of("?#")))};
  }
  // The handle is released on every return, including the error one.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  const std::string s(text);
  // The flag accepts schemes that libcurl cannot transfer itself, since the URL is only taken
  // apart here.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return Fail(errors::Errorf("parse {}: {}", strconv::Quote(text), curl_url_strerror(rc)));
  }
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string out;
    // A part that is not there, such as the port of a URL without one, makes the call fail and
    // leaves an empty string. No default port is filled in.
    if (curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v != nullptr) out = v;
    curl_free(v);
    return out;
  };
  URLParts parts{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT), part(CURLUPART_PATH),
                 part(CURLUPART_QUERY)};
  // libcurl returns an IPv6 host in brackets; they are dropped so that host holds the bare
  // address.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return parts;
}

}  // namespace quorv::discovery::prometheus::sd

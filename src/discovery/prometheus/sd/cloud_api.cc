/*
 * Reads loosely typed JSON answers and supplies the helpers that an API-based refresh needs around
 * them. DoJSON sends a request and hands back the parsed document; the readers then take fields
 * from it through Field, which treats a non-object like a missing field, so nested lookups can be
 * chained without checks in between. Errors travel as Result values, and Guarded catches the
 * exceptions a refresh lets out. The only state is two constant JSON values that serve as
 * fallbacks.
 */
#include "discovery/prometheus/sd/cloud_api.h"

#include <fmt/format.h>

namespace quorv::discovery::prometheus::sd::cloud {
namespace {

// A static, so that Object can return it by reference after the call has ended.
const nlohmann::json& Null() {
  static const nlohmann::json null;
  return null;
}

const nlohmann::json& EmptyArray() {
  static const nlohmann::json empty = nlohmann::json::array();
  return empty;
}

// A field that holds JSON null gives a valid pointer, unlike an absent one. The pointer leads into
// object and is good only while object lives unchanged.
const nlohmann::json* Field(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string Render(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // is_number_integer also holds for unsigned values, and those above the int64 range, such as
  // 18446744073709551615, must be read as uint64 to keep their value.
  if (v.is_number_integer())
    return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A whole number that an int64 holds is written as one; others (and NaN) are left to the float form, since
    // converting them would be undefined.
    constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63
    // The range tests must come before the cast: 1e19 fails d < 2^63 and is never converted, while
    // 3.0 converts to 3, compares equal and is written as "3".
    if (d >= -kInt64Bound && d < kInt64Bound && d == static_cast<double>(static_cast<int64_t>(d))) {
      return std::to_string(static_cast<int64_t>(d));
    }
    return fmt::format("{}", d);
  }
  if (v.is_null()) return {};
  return v.dump();
}

}  // namespace

std::string BodyExcerpt(std::string_view body) {
  constexpr size_t kMax = 256;
  if (body.size() <= kMax) return std::string(body);
  return std::string(body.substr(0, kMax)) + "...";
}

Result<nlohmann::json> DoJSON(HTTPClient& client, const core::Context& ctx, const HTTPRequest& request) {
  auto resp = client.Do(ctx, request);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Fail(errors::Errorf("{} {}: unexpected status {}: {}", request.method, request.url, resp->status,
                               BodyExcerpt(resp->body)));
  }
  // The false turns the parser's exceptions off: bad input gives a discarded value, tested below,
  // instead of a throw.
  auto parsed = nlohmann::json::parse(resp->body, nullptr, false);
  if (parsed.is_discarded()) {
    return Fail(errors::Errorf("{} {}: the answer is not valid JSON: {}", request.method, request.url,
                               BodyExcerpt(resp->body)));
  }
  return parsed;
}

std::string Text(const nlohmann::json& object, std::string_view key) {
  const auto* f = Field(object, key);
  return f == nullptr ? std::string() : Render(*f);
}

const nlohmann::json& Object(const nlohmann::json& object, std::string_view key) {
  const auto* f = Field(object, key);
  return f != nullptr && f->is_object() ? *f : Null();
}

const nlohmann::json& Array(const nlohmann::json& object, std::string_view key) {
  const auto* f = Field(object, key);
  return f != nullptr && f->is_array() ? *f : EmptyArray();
}

std::vector<std::string> Strings(const nlohmann::json& object, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& v : Array(object, key)) out.push_back(Render(v));
  return out;
}

bool Bool(const nlohmann::json& object, std::string_view key) {
  const auto* f = Field(object, key);
  return f != nullptr && f->is_boolean() && f->get<bool>();
}

RefreshFunc Guarded(RefreshFunc refresh) {
  // Only exceptions are reworded here; an error that the refresh returns passes through as it is.
  return [refresh = std::move(refresh)](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
    try {
      return refresh(ctx);
    } catch (const std::exception& e) {
      return Fail(errors::Errorf("malformed answer: {}", e.what()));
    }
  };
}

int64_t Integer(const nlohmann::json& object, std::string_view key) {
  const auto* f = Field(object, key);
  if (f == nullptr || !f->is_number()) return 0;
  if (f->is_number_float()) return static_cast<int64_t>(f->get<double>());
  return f->get<int64_t>();
}

TargetGroup MakeGroup(std::string source, const std::vector<std::map<std::string, std::string>>& targets) {
  TargetGroup g;
  g.source = std::move(source);
  g.targets.reserve(targets.size());
  for (const auto& t : targets) g.targets.push_back(labels::Labels::FromMap(t));
  return g;
}

std::optional<std::string> QueryValue(std::string_view url, std::string_view name) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  if (auto h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // The whole key is compared, so "page" does not match "per_page=5". A key without "=" gives an
    // empty string rather than none, and the first match wins.
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned so that those above 0x7F format as two hex digits; a space becomes
  // %20, not "+".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace quorv::discovery::prometheus::sd::cloud

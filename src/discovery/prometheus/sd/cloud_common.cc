/*
 * Gives the cloud discoverers their HTTP exchange, environment lookup, label building and lenient
 * JSON reading. TargetBuilder gathers name and value views through Set or View, and Build turns
 * them into labels.
 */
#include "discovery/prometheus/sd/cloud_common.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace quorv::discovery::prometheus::sd {
std::string ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Result<RequestFunc> NewRequestFunc(const HTTPClientConfig& config, const DiscovererOptions& options) {
  auto client = HTTPClient::New(config, options);
  if (!client) return Fail(client.error());
  // The function holds the client, which therefore lives as long as any copy of the function.
  return RequestFunc(
      [c = std::move(*client)](const core::Context& ctx, const HTTPRequest& r) { return c->Do(ctx, r); });
}

void TargetBuilder::Set(std::string name, std::string value) {
  // pairs_ keeps views of these copies; a deque's emplace_back leaves earlier elements in place,
  // so the views stay valid.
  const std::string& n = owned_.emplace_back(std::move(name));
  const std::string& v = owned_.emplace_back(std::move(value));
  pairs_.emplace_back(n, v);
}

labels::Labels TargetBuilder::Build() {
  // Later values win: keep the last of each name.
  std::stable_sort(pairs_.begin(), pairs_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<labels::Label> out;
  out.reserve(pairs_.size());
  for (size_t i = 0; i < pairs_.size(); ++i) {
    // Equal names are adjacent and in insertion order after the sort: a=1, a=2 skips the first and
    // keeps a=2.
    if (i + 1 < pairs_.size() && pairs_[i + 1].first == pairs_[i].first) continue;
    out.push_back({pairs_[i].first, pairs_[i].second});
  }
  return labels::Labels::New(out);
}

std::string JSONString(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string_view BodyExcerpt(std::string_view body) { return body.substr(0, 256); }

}  // namespace quorv::discovery::prometheus::sd

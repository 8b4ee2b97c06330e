#include "discovery/prometheus/sd/cloud_common.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

namespace quorv::discovery::prometheus::sd {
namespace {

auto Tie(const BasicAuth& c) { return std::tie(c.username, c.username_file, c.password, c.password_file); }
auto Tie(const Authorization& c) { return std::tie(c.type, c.credentials, c.credentials_file); }
auto Tie(const TLSConfig& c) {
  return std::tie(c.ca, c.ca_file, c.cert, c.cert_file, c.key, c.key_file, c.server_name, c.insecure_skip_verify,
                  c.min_version, c.max_version);
}
auto Tie(const ProxyConfig& c) {
  return std::tie(c.proxy_url, c.no_proxy, c.proxy_from_environment, c.proxy_connect_header);
}
auto Tie(const Header& c) { return std::tie(c.values, c.secrets, c.files); }

template <class T>
bool SameOptional(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || Tie(*a) == Tie(*b);
}

bool SameOAuth2(const std::optional<OAuth2>& a, const std::optional<OAuth2>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return std::tie(a->client_id, a->client_secret, a->client_secret_file, a->scopes, a->token_url, a->endpoint_params) ==
             std::tie(b->client_id, b->client_secret, b->client_secret_file, b->scopes, b->token_url,
                      b->endpoint_params) &&
         Tie(a->tls_config) == Tie(b->tls_config) && Tie(a->proxy) == Tie(b->proxy);
}

}  // namespace

std::string ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Result<RequestFunc> NewRequestFunc(const HTTPClientConfig& config, const DiscovererOptions& options) {
  auto client = HTTPClient::New(config, options);
  if (!client) return Fail(client.error());
  return RequestFunc([c = std::move(*client)](const core::Context& ctx, const HTTPRequest& r) { return c->Do(ctx, r); });
}

bool SameHTTPClientConfig(const HTTPClientConfig& a, const HTTPClientConfig& b) {
  if (!SameOptional(a.basic_auth, b.basic_auth) || !SameOptional(a.authorization, b.authorization) ||
      !SameOAuth2(a.oauth2, b.oauth2)) {
    return false;
  }
  if (a.http_headers.size() != b.http_headers.size()) return false;
  for (auto ia = a.http_headers.begin(), ib = b.http_headers.begin(); ia != a.http_headers.end(); ++ia, ++ib) {
    if (ia->first != ib->first || Tie(ia->second) != Tie(ib->second)) return false;
  }
  return std::tie(a.bearer_token, a.bearer_token_file, a.follow_redirects, a.enable_http2) ==
             std::tie(b.bearer_token, b.bearer_token_file, b.follow_redirects, b.enable_http2) &&
         Tie(a.tls_config) == Tie(b.tls_config) && Tie(a.proxy) == Tie(b.proxy);
}

Result<void> CheckRefreshInterval(std::string_view key, std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) return Fail(errors::Errorf("{}: refresh_interval must be greater than 0", key));
  return {};
}

void TargetBuilder::Set(std::string name, std::string value) {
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
    if (i + 1 < pairs_.size() && pairs_[i + 1].first == pairs_[i].first) continue;
    out.push_back({pairs_[i].first, pairs_[i].second});
  }
  return labels::Labels::New(out);
}

std::string_view BodyExcerpt(std::string_view body) { return body.substr(0, 256); }

}  // namespace quorv::discovery::prometheus::sd

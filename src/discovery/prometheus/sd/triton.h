#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/codec_traits.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/cloud_api.h"
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/sd/refresh.h"

namespace quorv::discovery::prometheus::sd {

// `triton_sd_configs`: the containers (role "container") or compute nodes (role "cn") that a Triton discovery
// endpoint lists for the account whose client certificate tls_config holds.
struct TritonSDConfig {
  static constexpr std::string_view kName = "triton";
  static constexpr std::string_view kGoTypeName = "triton.plain";

  std::string account;
  std::string role = "container";
  std::string dns_suffix;
  std::string endpoint;
  std::vector<std::string> groups;
  config::GoInt port = 9163;
  ModelDuration refresh_interval{std::chrono::seconds(60)};
  TLSConfig tls_config;
  config::GoInt version = 1;
  // Not a key: the endpoint is always spoken to over HTTPS; tests may use plain HTTP.
  std::string scheme = "https";

  bool operator==(const TritonSDConfig& o) const {
    return cloud::Fingerprint(*this) == cloud::Fingerprint(o) && scheme == o.scheme;
  }
  Result<void> Validate();
  void SetDirectory(std::string_view dir) { tls_config.SetDirectory(dir); }
  // The polling of this source; its refresh may be called on its own (tests do).
  Result<RefreshOptions> NewRefresh(const DiscovererOptions& options) const;
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const {
    auto r = NewRefresh(options);
    if (!r) return Fail(r.error());
    return std::unique_ptr<Discoverer>(new RefreshDiscoverer(options, std::move(*r)));
  }

  // The discovery request's URL, which is also the group's source.
  std::string DiscoveryURL() const;
};

template <class V>
void Describe(V& v, TritonSDConfig& c) {
  v("account", c.account);
  v("role", c.role);
  v("dns_suffix", c.dns_suffix);
  v("endpoint", c.endpoint);
  v("groups", c.groups);
  v("port", c.port);
  v("refresh_interval", c.refresh_interval);
  v("tls_config", c.tls_config);
  v("version", c.version);
}

// The targets of a discovery answer of the configured role.
Result<std::vector<std::map<std::string, std::string>>> TritonTargets(const TritonSDConfig& config,
                                                                      std::string_view body);

}  // namespace quorv::discovery::prometheus::sd

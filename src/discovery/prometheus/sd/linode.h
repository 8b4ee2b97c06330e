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

// `linode_sd_configs`: the Linode instances the token can see, optionally of one region.
struct LinodeSDConfig {
  static constexpr std::string_view kName = "linode";
  static constexpr std::string_view kGoTypeName = "linode.plain";

  HTTPClientConfig http_client_config;
  config::GoInt port = 80;
  std::string tag_separator = ",";
  std::string region;
  ModelDuration refresh_interval{std::chrono::seconds(60)};
  // Not a key: where the API is. The environment's LINODE_URL (its base, "/v4" appended) takes precedence, as
  // with Linode's own tools.
  std::string api_url = "https://api.linode.com/v4";

  bool operator==(const LinodeSDConfig& o) const {
    return cloud::Fingerprint(*this) == cloud::Fingerprint(o) && api_url == o.api_url;
  }
  Result<void> Validate();
  void SetDirectory(std::string_view dir) { http_client_config.SetDirectory(dir); }
  // The polling of this source; its refresh may be called on its own (tests do).
  Result<RefreshOptions> NewRefresh(const DiscovererOptions& options) const;
  // Makes the mechanism's own metrics on scope, so that they show from start-up.
  static void RegisterMetrics(const instrument::scope::Scope& scope);
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const {
    auto r = NewRefresh(options);
    if (!r) return Fail(r.error());
    return std::unique_ptr<Discoverer>(new RefreshDiscoverer(options, std::move(*r)));
  }
};

template <class V>
void Describe(V& v, LinodeSDConfig& c) {
  Describe(v, c.http_client_config);
  v("port", c.port);
  v("tag_separator", c.tag_separator);
  v("region", c.region);
  v("refresh_interval", c.refresh_interval);
}

// The targets of the listed instances, addresses and IPv6 ranges (the "data" items of each list, all pages).
std::vector<std::map<std::string, std::string>> LinodeTargets(const std::vector<nlohmann::json>& instances,
                                                              const std::vector<nlohmann::json>& ips,
                                                              const std::vector<nlohmann::json>& ranges, int port,
                                                              std::string_view separator);

}  // namespace quorv::discovery::prometheus::sd

#pragma once

#include <chrono>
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

// `digitalocean_sd_configs`: the droplets of the account whose token the HTTP settings carry.
struct DigitalOceanSDConfig {
  static constexpr std::string_view kName = "digitalocean";
  static constexpr std::string_view kGoTypeName = "digitalocean.plain";

  HTTPClientConfig http_client_config;
  ModelDuration refresh_interval{std::chrono::seconds(60)};
  config::GoInt port = 80;
  // Not a key: where the API is, so that tests can point it at a fake.
  std::string api_url = "https://api.digitalocean.com";

  bool operator==(const DigitalOceanSDConfig& o) const {
    return cloud::Fingerprint(*this) == cloud::Fingerprint(o) && api_url == o.api_url;
  }
  Result<void> Validate();
  void SetDirectory(std::string_view dir) { http_client_config.SetDirectory(dir); }
  // The polling of this source; its refresh may be called on its own (tests do).
  Result<RefreshOptions> NewRefresh(const DiscovererOptions& options) const;
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const {
    auto r = NewRefresh(options);
    if (!r) return Fail(r.error());
    return std::unique_ptr<Discoverer>(new RefreshDiscoverer(options, std::move(*r)));
  }
};

template <class V>
void Describe(V& v, DigitalOceanSDConfig& c) {
  Describe(v, c.http_client_config);
  v("refresh_interval", c.refresh_interval);
  v("port", c.port);
}

// The targets of one page of droplets.
void AppendDroplets(const nlohmann::json& page, int port, std::vector<std::map<std::string, std::string>>& out);

}  // namespace quorv::discovery::prometheus::sd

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

// `ionos_sd_configs`: the servers of one IONOS Cloud data center.
struct IonosSDConfig {
  static constexpr std::string_view kName = "ionos";
  static constexpr std::string_view kGoTypeName = "ionos.plain";

  HTTPClientConfig http_client_config;
  std::string datacenter_id;
  ModelDuration refresh_interval{std::chrono::seconds(60)};
  config::GoInt port = 80;
  // Not a key: where the API is, so that tests can point it at a fake.
  std::string api_url = "https://api.ionos.com/cloudapi/v6";

  bool operator==(const IonosSDConfig& o) const {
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
void Describe(V& v, IonosSDConfig& c) {
  Describe(v, c.http_client_config);
  v("datacenter_id", c.datacenter_id);
  v("refresh_interval", c.refresh_interval);
  v("port", c.port);
}

// The targets of a server collection (the answer of the data center's server list at depth 3).
Result<std::vector<std::map<std::string, std::string>>> IonosTargets(const nlohmann::json& collection, int port);

}  // namespace quorv::discovery::prometheus::sd

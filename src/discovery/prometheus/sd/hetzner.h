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

// `hetzner_sd_configs`: the servers of the Hetzner Cloud project (role "hcloud", token in `authorization`) or of
// the Robot account (role "robot", web-service user in `basic_auth`).
struct HetznerSDConfig {
  static constexpr std::string_view kName = "hetzner";
  static constexpr std::string_view kGoTypeName = "hetzner.plain";

  HTTPClientConfig http_client_config;
  std::string role;
  config::GoInt port = 80;
  ModelDuration refresh_interval{std::chrono::seconds(60)};
  std::string label_selector;
  // Not keys: where the two APIs are, so that tests can point them at fakes.
  std::string hcloud_endpoint = "https://api.hetzner.cloud/v1";
  std::string robot_endpoint = "https://robot-ws.your-server.de";

  bool operator==(const HetznerSDConfig& o) const {
    return cloud::Fingerprint(*this) == cloud::Fingerprint(o) && hcloud_endpoint == o.hcloud_endpoint &&
           robot_endpoint == o.robot_endpoint;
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
void Describe(V& v, HetznerSDConfig& c) {
  Describe(v, c.http_client_config);
  v("role", c.role);
  v("port", c.port);
  v("refresh_interval", c.refresh_interval);
  v("label_selector", c.label_selector);
}

// The targets of the Cloud servers, their private addresses named after the listed networks.
std::vector<std::map<std::string, std::string>> HcloudTargets(const std::vector<nlohmann::json>& servers,
                                                              const std::vector<nlohmann::json>& networks, int port);
// The targets of the Robot server list.
Result<std::vector<std::map<std::string, std::string>>> RobotTargets(const nlohmann::json& list, int port);

}  // namespace quorv::discovery::prometheus::sd

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/secret.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/sd/cloud_api.h"
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/sd/refresh.h"

namespace quorv::discovery::prometheus::sd {

// `ovhcloud_sd_configs`: the VPS or dedicated servers of an OVHcloud account, through its signed API.
struct OVHcloudSDConfig {
  static constexpr std::string_view kName = "ovhcloud";
  static constexpr std::string_view kGoTypeName = "ovhcloud.plain";

  std::string endpoint = "ovh-eu";
  std::string application_key;
  config::Secret application_secret;
  config::Secret consumer_key;
  std::string service;
  ModelDuration refresh_interval{std::chrono::seconds(60)};

  bool operator==(const OVHcloudSDConfig& o) const { return cloud::Fingerprint(*this) == cloud::Fingerprint(o); }
  Result<void> Validate();
  void SetDirectory(std::string_view) {}
  // The polling of this source; its refresh may be called on its own (tests do).
  Result<RefreshOptions> NewRefresh(const DiscovererOptions& options) const;
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const {
    auto r = NewRefresh(options);
    if (!r) return Fail(r.error());
    return std::unique_ptr<Discoverer>(new RefreshDiscoverer(options, std::move(*r)));
  }
};

template <class V>
void Describe(V& v, OVHcloudSDConfig& c) {
  v("endpoint", c.endpoint);
  v("application_key", c.application_key);
  v("application_secret", c.application_secret);
  v("consumer_key", c.consumer_key);
  v("service", c.service);
  v("refresh_interval", c.refresh_interval);
}

namespace ovhcloud {

// The API base of an endpoint name ("ovh-eu") or URL (anything holding a "/", without a trailing one).
Result<std::string> BaseURL(std::string_view endpoint);

// "$1$" and the hex SHA-1 of secret+consumer+method+url+body+timestamp.
std::string Signature(std::string_view secret, std::string_view consumer, std::string_view method, std::string_view url,
                      std::string_view body, int64_t timestamp);

// The last IPv4 and the last IPv6 of an IP list; single addresses, and /32 prefixes, count.
Result<std::pair<std::string, std::string>> PickIPs(const nlohmann::json& list);

// One target from a server's details and its IPs.
std::map<std::string, std::string> VPSTarget(const nlohmann::json& details, const std::string& ipv4,
                                             const std::string& ipv6);
std::map<std::string, std::string> DedicatedServerTarget(const nlohmann::json& details, const std::string& ipv4,
                                                         const std::string& ipv6);

}  // namespace ovhcloud
}  // namespace quorv::discovery::prometheus::sd

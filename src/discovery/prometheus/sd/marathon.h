#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/secret.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/discoverer.h"

// `marathon_sd_configs`: the tasks of the apps a Marathon server runs, one target per task and port.
namespace quorv::discovery::prometheus::sd {

struct MarathonSDConfig {
  static constexpr std::string_view kName = "marathon";
  static constexpr std::string_view kGoTypeName = "marathon.plain";

  std::vector<std::string> servers;
  ModelDuration refresh_interval{std::chrono::seconds(30)};
  config::Secret auth_token;    // sent as "Authorization: token=<token>"
  std::string auth_token_file;  // the same, read from this file for every request
  HTTPClientConfig http_client_config;

  bool operator==(const MarathonSDConfig&) const = default;
  Result<void> Validate();
  void SetDirectory(std::string_view dir);
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;
};

template <class V>
void Describe(V& v, MarathonSDConfig& c) {
  v("servers", c.servers);
  v("refresh_interval", c.refresh_interval);
  v("auth_token", c.auth_token);
  v("auth_token_file", c.auth_token_file);
  Describe(v, c.http_client_config);
}

namespace marathon {

// One group per app of an /v2/apps answer (source: the app's id).
Result<std::vector<TargetGroup>> ParseApps(std::string_view body);

}  // namespace marathon

}  // namespace quorv::discovery::prometheus::sd

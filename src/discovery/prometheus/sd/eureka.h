#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/discoverer.h"

// `eureka_sd_configs`: the application instances registered with a Eureka server, read from its XML listing.
namespace quorv::discovery::prometheus::sd {

struct EurekaSDConfig {
  static constexpr std::string_view kName = "eureka";
  static constexpr std::string_view kGoTypeName = "eureka.plain";

  std::string server;  // e.g. "http://host:8761/eureka"; "/apps" is appended as it is
  ModelDuration refresh_interval{std::chrono::seconds(30)};
  HTTPClientConfig http_client_config;

  bool operator==(const EurekaSDConfig&) const = default;
  Result<void> Validate();
  void SetDirectory(std::string_view dir) { http_client_config.SetDirectory(dir); }
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;
};

template <class V>
void Describe(V& v, EurekaSDConfig& c) {
  v("server", c.server);
  v("refresh_interval", c.refresh_interval);
  Describe(v, c.http_client_config);
}

namespace eureka {

// The one group (source "eureka") of an /apps answer: a target per instance, in document order.
Result<TargetGroup> ParseApplications(std::string_view xml);

}  // namespace eureka

}  // namespace quorv::discovery::prometheus::sd

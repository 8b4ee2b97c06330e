#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/discoverer.h"

// `nomad_sd_configs`: the service registrations of a Nomad cluster, listed anew at every refresh.
namespace quorv::discovery::prometheus::sd {

struct NomadSDConfig {
  static constexpr std::string_view kName = "nomad";
  static constexpr std::string_view kGoTypeName = "nomad.plain";

  bool allow_stale = true;
  std::string namespace_ = "default";
  ModelDuration refresh_interval{std::chrono::seconds(60)};
  std::string region = "global";
  std::string server = "http://localhost:4646";
  std::string tag_separator = ",";
  HTTPClientConfig http_client_config;

  bool operator==(const NomadSDConfig&) const = default;
  Result<void> Validate();
  void SetDirectory(std::string_view dir) { http_client_config.SetDirectory(dir); }
  // Makes the mechanism's own metrics on scope, so that they show from start-up.
  static void RegisterMetrics(const instrument::scope::Scope& scope);
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;
};

template <class V>
void Describe(V& v, NomadSDConfig& c) {
  v("allow_stale", c.allow_stale);
  v("namespace", c.namespace_);
  v("refresh_interval", c.refresh_interval);
  v("region", c.region);
  v("server", c.server);
  v("tag_separator", c.tag_separator);
  Describe(v, c.http_client_config);
}

namespace nomad {

// The service names of a /v1/services answer, across its namespace entries.
Result<std::vector<std::string>> ParseServiceList(std::string_view body);
// The targets of one /v1/service/<name> answer, appended to targets.
Result<void> AppendServiceTargets(std::string_view body, std::string_view tag_separator,
                                  std::vector<labels::Labels>& targets);

}  // namespace nomad

}  // namespace quorv::discovery::prometheus::sd

#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/codec_traits.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/discoverer.h"

namespace quorv::discovery::prometheus::sd {

// `puppetdb_sd_configs`: the resources a PQL query returns from PuppetDB, one target per resource.
struct PuppetDBSDConfig {
  static constexpr std::string_view kName = "puppetdb";
  static constexpr std::string_view kGoTypeName = "puppetdb.plain";

  HTTPClientConfig http_client_config;
  std::string url;
  std::string query;
  bool include_parameters = false;
  config::GoInt port = 80;
  ModelDuration refresh_interval{std::chrono::seconds(60)};

  bool operator==(const PuppetDBSDConfig&) const = default;
  Result<void> Validate();
  void SetDirectory(std::string_view dir) { http_client_config.SetDirectory(dir); }
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;

  // The query endpoint: url with "pdb/query/v4" joined to its path.
  std::string QueryURL() const;
};

template <class V>
void Describe(V& v, PuppetDBSDConfig& c) {
  Describe(v, c.http_client_config);
  v("url", c.url);
  v("query", c.query);
  v("include_parameters", c.include_parameters);
  v("port", c.port);
  v("refresh_interval", c.refresh_interval);
}

// The group of one query answer (a JSON array of resources), or why the body cannot be read.
Result<TargetGroup> PuppetDBGroup(const PuppetDBSDConfig& config, std::string_view body);

// A JSON number as Go's shortest "%g" writes it: "22", "3.141592653589793", "1e+06".
std::string FormatShortestG(double v);

}  // namespace quorv::discovery::prometheus::sd

#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/target_group.h"

// `http_sd_configs`: the groups are a JSON document that an HTTP endpoint serves, fetched at every refresh.
namespace quorv::discovery::prometheus::sd {

struct HTTPSDConfig {
  static constexpr std::string_view kName = "http";
  static constexpr std::string_view kGoTypeName = "http.plain";

  std::string url;
  ModelDuration refresh_interval{std::chrono::seconds(60)};
  HTTPClientConfig http_client_config;  // its keys sit directly in the entry

  bool operator==(const HTTPSDConfig&) const = default;

  // The URL ("URL is missing", "URL scheme must be 'http' or 'https'", "host is missing in URL", or why it does not
  // parse), a positive refresh_interval, then the HTTP client settings.
  Result<void> Validate();
  void SetDirectory(std::string_view dir) { http_client_config.SetDirectory(dir); }
  // Makes the mechanism's own metrics on scope, so that they show from start-up.
  static void RegisterMetrics(const instrument::scope::Scope& scope);
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;
};

template <class V>
void Describe(V& v, HTTPSDConfig& c) {
  v("url", c.url);
  v("refresh_interval", c.refresh_interval);
  Describe(v, c.http_client_config);
}

// The groups of one answer of an endpoint (source "<url>:<index>", "__meta_url" set to url on each), or why it is
// not one: a JSON array of {"targets": [...], "labels": {...}} objects, keys matched without case, no other key in
// a group, classic label names, string values, no null element ("nil target group item found").
Result<std::vector<TargetGroup>> ParseHTTPTargetGroups(std::string_view body, const std::string& url);

// Whether a Content-Type names JSON as the endpoint must: "application/json", optionally with "charset=utf-8"
// (the value may be quoted), without case, spaces around it ignored.
bool IsJSONContentType(std::string_view content_type);

}  // namespace quorv::discovery::prometheus::sd

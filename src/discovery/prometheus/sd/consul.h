#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "core/config/secret.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/discoverer.h"

// `consul_sd_configs`: the services of a Consul catalog, each watched with blocking queries of its health
// endpoint.
namespace quorv::discovery::prometheus::sd {

struct ConsulSDConfig {
  static constexpr std::string_view kName = "consul";
  static constexpr std::string_view kGoTypeName = "consul.plain";

  // May carry "http://" or "https://" and a path prefix, or be "unix://<socket path>".
  std::string server = "localhost:8500";
  std::string path_prefix;
  config::Secret token;
  std::string datacenter;  // empty: the agent's own
  std::string namespace_;
  std::string partition;
  std::string tag_separator = ",";
  std::string scheme = "http";
  std::string username;  // older keys, moved into basic_auth
  config::Secret password;
  bool allow_stale = true;
  std::vector<std::string> services;  // empty: all
  std::vector<std::string> tags;      // an instance must carry all of them
  std::map<std::string, std::string> node_meta;
  std::string filter;         // the catalog query's filter
  std::string health_filter;  // the health query's filter
  ModelDuration refresh_interval{std::chrono::seconds(30)};
  HTTPClientConfig http_client_config;

  bool operator==(const ConsulSDConfig&) const = default;
  Result<void> Validate();
  void SetDirectory(std::string_view dir) { http_client_config.SetDirectory(dir); }
  // Makes the mechanism's own metrics on scope, so that they show from start-up.
  static void RegisterMetrics(const instrument::scope::Scope& scope);
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;
};

template <class V>
void Describe(V& v, ConsulSDConfig& c) {
  v("server", c.server);
  v("path_prefix", c.path_prefix);
  v("token", c.token);
  v("datacenter", c.datacenter);
  v("namespace", c.namespace_);
  v("partition", c.partition);
  v("tag_separator", c.tag_separator);
  v("scheme", c.scheme);
  v("username", c.username);
  v("password", c.password);
  v("allow_stale", c.allow_stale);
  v("services", c.services);
  v("tags", c.tags);
  v("node_meta", c.node_meta);
  v("filter", c.filter);
  v("health_filter", c.health_filter);
  v("refresh_interval", c.refresh_interval);
  Describe(v, c.http_client_config);
}

namespace consul {

// A catalog answer: service name to its tags, in the answer's order.
using Catalog = std::vector<std::pair<std::string, std::vector<std::string>>>;
Result<Catalog> ParseCatalog(std::string_view body);

// The group of one service from its health answer: source and "__meta_consul_service" the service, the
// datacenter as "__meta_consul_dc", one target per instance.
Result<TargetGroup> ServiceGroup(std::string_view body, std::string_view service, std::string_view datacenter,
                                 std::string_view tag_separator);

// The datacenter in an /v1/agent/self answer.
Result<std::string> ParseAgentDatacenter(std::string_view body);

// Times the discoverer waits, shortened by tests.
struct Timing {
  std::chrono::nanoseconds retry{std::chrono::seconds(15)};  // after a failed request
  std::chrono::nanoseconds wait{std::chrono::minutes(2)};    // a blocking query's longest hold
};

Result<std::unique_ptr<Discoverer>> NewDiscoverer(const ConsulSDConfig& config, const DiscovererOptions& options,
                                                  Timing timing);

}  // namespace consul

}  // namespace quorv::discovery::prometheus::sd

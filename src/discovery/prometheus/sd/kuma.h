#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/discoverer.h"

namespace quorv::discovery::prometheus::sd {

inline constexpr std::string_view kKumaMADSTypeURL = "type.googleapis.com/kuma.observability.v1.MonitoringAssignment";

// `kuma_sd_configs`: the monitoring assignments of a Kuma control plane, long-polled over xDS v3 REST.
struct KumaSDConfig {
  static constexpr std::string_view kName = "kuma";
  static constexpr std::string_view kGoTypeName = "xds.plainKumaConf";
  static constexpr std::string_view kGoListTypeName = "xds.SDConfig";

  HTTPClientConfig http_client_config;
  std::string server;
  ModelDuration refresh_interval{std::chrono::seconds(15)};
  ModelDuration fetch_timeout{std::chrono::minutes(2)};
  std::string client_id;  // empty: the host's name

  bool operator==(const KumaSDConfig&) const = default;
  Result<void> Validate();
  void SetDirectory(std::string_view dir) { http_client_config.SetDirectory(dir); }
  // Makes the mechanism's own metrics on scope, so that they show from start-up.
  static void RegisterMetrics(const instrument::scope::Scope& scope);
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;

  // "<server>/v3/discovery:monitoringassignments?fetch-timeout=<fetch_timeout>", any query of server dropped.
  std::string FetchURL() const;
};

template <class V>
void Describe(V& v, KumaSDConfig& c) {
  Describe(v, c.http_client_config);
  v("server", c.server);
  v("refresh_interval", c.refresh_interval);
  v("fetch_timeout", c.fetch_timeout);
  v("client_id", c.client_id);
}

// The xDS request body: the last version and nonce (left out while empty) and the node id.
std::string KumaRequestBody(std::string_view version, std::string_view nonce, std::string_view node_id);

struct KumaResponse {
  std::string version;
  std::string nonce;
  TargetGroup group;  // source "kuma"
};

// A 200 answer's DiscoveryResponse, or why it cannot be used.
Result<KumaResponse> ParseKumaResponse(std::string_view body);

// The host's fully qualified name (with a trailing dot, as a reverse lookup gives it), else its plain name, else
// "prometheus".
std::string KumaDefaultClientID();

}  // namespace quorv::discovery::prometheus::sd

/*
 * Holds the configuration entry for Docker Swarm discovery and declares the steps from it to
 * targets. Describe binds the keys to the fields, Validate checks them, and NewDiscoverer makes
 * the discoverer. The group functions work on response bodies as plain text, so they can run
 * without a daemon.
 */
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
#include "discovery/prometheus/sd/docker.h"

namespace quorv::discovery::prometheus::sd {

// `dockerswarm_sd_configs`: the services, tasks or nodes of a Docker Swarm, by role.
struct DockerSwarmSDConfig {
  static constexpr std::string_view kName = "dockerswarm";
  static constexpr std::string_view kGoTypeName = "moby.plain";
  static constexpr std::string_view kGoListTypeName = "moby.DockerSwarmSDConfig";

  HTTPClientConfig http_client_config;
  std::string host;
  std::string role;  // "services", "tasks" or "nodes"
  // Fallback port: a service whose virtual IP fd00::1/64 comes without a TCP port gets
  // [fd00::1]:9323 when 9323 is passed here.
  config::GoInt port = 80;
  std::vector<DockerFilter> filters;
  ModelDuration refresh_interval{std::chrono::seconds(60)};

  bool operator==(const DockerSwarmSDConfig&) const = default;
  Result<void> Validate();
  void SetDirectory(std::string_view dir) { http_client_config.SetDirectory(dir); }
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;
};

template <class V>
void Describe(V& v, DockerSwarmSDConfig& c) {
  // Described without a key of its own, so the HTTP settings sit at the same level as host and
  // role.
  Describe(v, c.http_client_config);
  v("host", c.host);
  v("role", c.role);
  v("port", c.port);
  v("filters", c.filters);
  v("refresh_interval", c.refresh_interval);
}

// The groups (source "DockerSwarm") of each role from the bodies of its requests.
Result<TargetGroup> SwarmServicesGroup(int port, std::string_view services, std::string_view networks);
// Tasks are joined to services by ServiceID, to nodes by NodeID and to networks by the ID in each
// attachment.
Result<TargetGroup> SwarmTasksGroup(int port, std::string_view tasks, std::string_view services, std::string_view nodes,
                                    std::string_view networks);
Result<TargetGroup> SwarmNodesGroup(int port, std::string_view nodes);

}  // namespace quorv::discovery::prometheus::sd

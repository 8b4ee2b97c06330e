#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/sd/discoverer.h"

namespace quorv::discovery::prometheus::sd {

// `serverset_sd_configs`: the serverset members registered in ZooKeeper under the paths, one target per znode.
struct ServersetSDConfig {
  static constexpr std::string_view kName = "serverset";
  static constexpr std::string_view kGoTypeName = "zookeeper.plain";
  static constexpr std::string_view kGoListTypeName = "zookeeper.ServersetSDConfig";

  std::vector<std::string> servers;
  std::vector<std::string> paths;
  ModelDuration timeout{std::chrono::seconds(10)};

  bool operator==(const ServersetSDConfig&) const = default;
  Result<void> Validate() const;
  void SetDirectory(std::string_view /*dir*/) {}
  // Makes the mechanism's own metrics on scope, so that they show from start-up.
  static void RegisterMetrics(const instrument::scope::Scope& scope);
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;
};

template <class V>
void Describe(V& v, ServersetSDConfig& c) {
  v("servers", c.servers);
  v("paths", c.paths);
  v("timeout", c.timeout);
}

// The target of a znode whose data is a serverset member, or none.
std::optional<labels::Labels> ServersetMember(std::string_view path, std::string_view data);

}  // namespace quorv::discovery::prometheus::sd

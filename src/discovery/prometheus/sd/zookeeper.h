#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "discovery/prometheus/sd/discoverer.h"

namespace quorv::discovery::prometheus::sd {

// A znode's data read as a member: the labels of its one target, or none when the data is not a member.
using ZookeeperMemberParser =
    std::function<std::optional<labels::Labels>(std::string_view path, std::string_view data)>;

struct ZookeeperOptions {
  std::vector<std::string> servers;  // "host[:port]", port 2181 when absent
  std::vector<std::string> paths;
  std::chrono::nanoseconds session_timeout{std::chrono::seconds(10)};
  ZookeeperMemberParser parse;
  // How long a failed cache waits before it reads the whole tree again.
  std::chrono::nanoseconds resync_interval{std::chrono::seconds(10)};
};

// The servers with their ports, each host resolved now: fails when a host does not resolve or none gives an
// address ("No hosts found for addresses %q").
Result<std::string> ZookeeperConnectString(const std::vector<std::string>& servers);

// Watches the trees under the paths over one ZooKeeper session: one group per znode (source its path) holding a
// target where its data is a member. Every znode read sets its data and children watches; a change re-reads that
// node's subtree and sends the nodes that changed, an empty group for each that went away. A missing path, a lost
// session or a failed read counts in "prometheus_treecache_zookeeper_failures_total" and is retried with a full
// read of the trees every resync interval; until that succeeds the last groups stand.
Result<std::unique_ptr<Discoverer>> NewZookeeperDiscoverer(ZookeeperOptions zk, const DiscovererOptions& options);
// The metrics of the ZooKeeper tree caches, shared by serverset and nerve.
void RegisterZookeeperMetrics(const instrument::scope::Scope& scope);

// The discoverer of a serverset or nerve entry: its servers, paths and session timeout, its members read by parse.
Result<std::unique_ptr<Discoverer>> NewZookeeperDiscoverer(const std::vector<std::string>& servers,
                                                           const std::vector<std::string>& paths,
                                                           std::chrono::nanoseconds session_timeout,
                                                           ZookeeperMemberParser parse,
                                                           const DiscovererOptions& options);

// The Validate of the two ZooKeeper mechanisms, their messages naming the config ("serverset SD config").
Result<void> ValidateZookeeperConfig(std::string_view what, const std::vector<std::string>& servers,
                                     const std::vector<std::string>& paths);

}  // namespace quorv::discovery::prometheus::sd

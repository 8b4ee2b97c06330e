/*
 * Discovers targets from Nerve registrations kept in ZooKeeper. The shared ZooKeeper discoverer
 * does the work and is handed NerveMember, which turns the data of one znode into the labels of
 * one target.
 */
#include "discovery/prometheus/sd/nerve.h"

#include <map>

#include "discovery/prometheus/sd/parse_util.h"
#include "discovery/prometheus/sd/values.h"
#include "discovery/prometheus/sd/zookeeper.h"

namespace quorv::discovery::prometheus::sd {

// Returns nullopt both for data that is not JSON and for JSON of the wrong shape, so a foreign
// znode yields no target and no error.
std::optional<labels::Labels> NerveMember(std::string_view path, std::string_view data) {
  auto doc = json::Parse(data, "nerve member");
  if (!doc) return std::nullopt;
  // Parse reports failure through its result, but the field readers below throw DecodeError, hence
  // the two ways out.
  try {
    json::ExpectObject(*doc, "member");
    std::map<std::string, std::string> ls;
    const std::string host = json::String(*doc, "host");
    const int64_t port = json::Int(*doc, "port");
    ls["__address__"] = JoinHostPort(host, port);
    ls["__meta_nerve_path"] = std::string(path);
    ls["__meta_nerve_endpoint_host"] = host;
    ls["__meta_nerve_endpoint_port"] = std::to_string(port);
    ls["__meta_nerve_endpoint_name"] = json::String(*doc, "name");
    return labels::Labels::FromMap(ls);
  } catch (const json::DecodeError&) {
    return std::nullopt;  // not a member: the znode has no target
  }
}

Result<void> NerveSDConfig::Validate() const { return ValidateZookeeperConfig("nerve SD config", servers, paths); }

Result<std::unique_ptr<Discoverer>> NerveSDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  return NewZookeeperDiscoverer(servers, paths, timeout.get(), &NerveMember, options);
}

// Registers the metrics shared by the ZooKeeper mechanisms; Nerve adds none of its own.
void NerveSDConfig::RegisterMetrics(const instrument::scope::Scope& scope) { RegisterZookeeperMetrics(scope); }

}  // namespace quorv::discovery::prometheus::sd

/*
 * Turns the JSON that a serverset member keeps in its znode into the labels of one target, and
 * plugs that conversion into the shared ZooKeeper discoverer. The config's methods pass servers,
 * paths and timeout on to the ZooKeeper helpers; ServersetMember goes along as a function pointer
 * and needs no state of its own.
 */
#include "discovery/prometheus/sd/serverset.h"

#include <map>

#include "discovery/prometheus/sd/parse_util.h"
#include "discovery/prometheus/sd/values.h"
#include "discovery/prometheus/sd/zookeeper.h"

namespace quorv::discovery::prometheus::sd {

std::optional<labels::Labels> ServersetMember(std::string_view path, std::string_view data) {
  auto doc = json::Parse(data, "serverset member");
  if (!doc) return std::nullopt;
  // The json helpers report a wrong type by throwing DecodeError, so one handler covers every
  // field. Labels are returned only after the last field is read, and a bad shard therefore drops
  // the member rather than giving half of it.
  try {
    json::ExpectObject(*doc, "member");
    std::map<std::string, std::string> ls;
    const auto& endpoint = json::Object(*doc, "serviceEndpoint");
    const std::string host = json::String(endpoint, "host");
    const int64_t port = json::Int(endpoint, "port");
    ls["__address__"] = JoinHostPort(host, port);
    ls["__meta_serverset_path"] = std::string(path);
    ls["__meta_serverset_endpoint_host"] = host;
    ls["__meta_serverset_endpoint_port"] = std::to_string(port);
    for (const auto& [name, ep] : json::Object(*doc, "additionalEndpoints").items()) {
      json::ExpectObject(ep, "endpoint");
      // Endpoint names are free text, but here they become part of a label name: "admin.http" ends
      // as "admin_http". Names that sanitize to the same text share their two labels, and the last
      // one read wins.
      const std::string n = SanitizeLabelName(name);
      ls["__meta_serverset_endpoint_host_" + n] = json::String(ep, "host");
      ls["__meta_serverset_endpoint_port_" + n] = std::to_string(json::Int(ep, "port"));
    }
    ls["__meta_serverset_status"] = json::String(*doc, "status");
    ls["__meta_serverset_shard"] = std::to_string(json::Int(*doc, "shard"));
    return labels::Labels::FromMap(ls);
  } catch (const json::DecodeError&) {
    return std::nullopt;  // not a member: the znode has no target
  }
}

Result<void> ServersetSDConfig::Validate() const {
  return ValidateZookeeperConfig("serverset SD config", servers, paths);
}

Result<std::unique_ptr<Discoverer>> ServersetSDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  return NewZookeeperDiscoverer(servers, paths, timeout.get(), &ServersetMember, options);
}

void ServersetSDConfig::RegisterMetrics(const instrument::scope::Scope& scope) { RegisterZookeeperMetrics(scope); }

}  // namespace quorv::discovery::prometheus::sd

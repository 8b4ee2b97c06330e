/*
 * Polls the server list of one data center over HTTP and turns it into a single target group named
 * "ionos". NewRefresh builds the polling function, which sends one request per call, hands the
 * JSON to IonosTargets and wraps the resulting label maps in a group. IonosTargets does no I/O, so
 * it can be used on a stored answer as well. An error in either step fails the whole refresh, with
 * the same text put before it.
 */
#include "discovery/prometheus/sd/ionos.h"

#include <deque>

#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

constexpr std::string_view kPrefix = "__meta_ionos_server_";

}  // namespace

// The first failing check decides the error, so an entry with neither an id nor a valid interval
// reports the id.
Result<void> IonosSDConfig::Validate() {
  if (datacenter_id.empty()) return Fail(errors::New("datacenter id can't be empty"));
  if (auto ok = ValidateRefreshInterval("ionos_sd_configs", refresh_interval.get()); !ok) return ok;
  return http_client_config.Validate();
}

Result<std::vector<std::map<std::string, std::string>>> IonosTargets(const nlohmann::json& collection, int port) {
  // An empty items array is a valid answer with no targets; a missing one is an error, so an
  // unexpected answer is not taken for an empty data center.
  if (!collection.is_object() || !collection.contains("items") || !collection["items"].is_array()) {
    return Fail(errors::New("the server collection has no items"));
  }
  std::vector<std::map<std::string, std::string>> out;
  const std::string servers_id = cloud::Text(collection, "id");
  for (const auto& server : collection["items"]) {
    const auto& props = cloud::Object(server, "properties");
    const auto& entities = cloud::Object(server, "entities");
    // Each NIC's addresses go in front of those before it: the last NIC's come first.
    std::deque<std::string> ips;
    // Keyed by the label-safe name, so NICs without a name, or whose names become equal once
    // sanitized, share one list.
    std::map<std::string, std::deque<std::string>> by_nic;
    for (const auto& nic : cloud::Array(cloud::Object(entities, "nics"), "items")) {
      const auto& nic_props = cloud::Object(nic, "properties");
      std::string name = cloud::Text(nic_props, "name");
      if (name.empty()) name = "unnamed";
      const auto nic_ips = cloud::Strings(nic_props, "ips");
      // Inserting the range as a whole keeps the order within a NIC: a first NIC with a, b and a
      // second with c give c, a, b.
      ips.insert(ips.begin(), nic_ips.begin(), nic_ips.end());
      auto& named = by_nic[SanitizeLabelName(name)];
      named.insert(named.begin(), nic_ips.begin(), nic_ips.end());
    }
    // Without an address there is nothing to scrape, so the server is left out.
    if (ips.empty()) continue;
    std::map<std::string, std::string> t;
    auto set = [&](std::string_view name, std::string value) {
      t[std::string(kPrefix) + std::string(name)] = std::move(value);
    };
    // The address is the first one of the last NIC that has any.
    t["__address__"] = JoinHostPort(ips.front(), port);
    set("id", cloud::Text(server, "id"));
    set("name", cloud::Text(props, "name"));
    set("availability_zone", cloud::Text(props, "availabilityZone"));
    set("cpu_family", cloud::Text(props, "cpuFamily"));
    set("state", cloud::Text(props, "vmState"));
    set("lifecycle", cloud::Text(cloud::Object(server, "metadata"), "state"));
    set("type", cloud::Text(props, "type"));
    set("servers_id", servers_id);
    set("ip", JoinTags(std::vector<std::string>(ips.begin(), ips.end()), ","));
    for (const auto& [name, list] : by_nic) {
      // A NIC without addresses still made an entry above, and that entry gets no label.
      if (!list.empty()) set("nic_ip_" + name, JoinTags(std::vector<std::string>(list.begin(), list.end()), ","));
    }
    // The boot labels are left out when there is no value, unlike those above, which are set even
    // when empty.
    if (auto id = cloud::Text(cloud::Object(props, "bootCdrom"), "id"); !id.empty()) set("boot_cdrom_id", id);
    if (auto id = cloud::Text(cloud::Object(props, "bootVolume"), "id"); !id.empty()) set("boot_volume_id", id);
    const auto& volumes = cloud::Array(cloud::Object(entities, "volumes"), "items");
    if (!volumes.empty()) {
      // The image comes from the first volume listed, whichever volume the server boots from.
      if (auto image = cloud::Text(cloud::Object(volumes[0], "properties"), "image"); !image.empty()) {
        set("boot_image_id", image);
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<RefreshOptions> IonosSDConfig::NewRefresh(const DiscovererOptions& options) const {
  auto client = HTTPClient::New(http_client_config, options);
  if (!client) return Fail(client.error());
  RefreshOptions r;
  r.mechanism = "ionos";
  r.interval = refresh_interval.get();
  // The function holds its own copies of the client, URL, port and timeout, so it does not depend
  // on this config staying alive. A request may take as long as one refresh interval.
  r.refresh = [client = *client,
               url = api_url + "/datacenters/" + cloud::QueryEscape(datacenter_id) +
                     "/servers?depth=3&limit=1000&offset=0&pretty=true",
               port = port,
               timeout = refresh_interval.get()](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
    HTTPRequest req;
    req.url = url;
    req.timeout = timeout;
    req.headers = {{"Accept", "application/json"}};
    auto body = cloud::DoJSON(*client, ctx, req);
    if (!body) return Fail(errors::WithMessage(body.error(), "could not list the data center's servers"));
    auto targets = IonosTargets(*body, port);
    if (!targets) return Fail(errors::WithMessage(targets.error(), "could not list the data center's servers"));
    std::vector<TargetGroup> groups;
    groups.push_back(cloud::MakeGroup("ionos", *targets));
    return groups;
  };
  r.refresh = cloud::Guarded(std::move(r.refresh));
  return r;
}

}  // namespace quorv::discovery::prometheus::sd

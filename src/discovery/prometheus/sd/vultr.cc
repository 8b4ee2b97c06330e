/*
 * Lists Vultr instances page by page over the HTTP API and turns each into a label map. NewRefresh
 * builds the client once and returns a refresh closure; on each run that closure follows the
 * cursors, has AppendVultrInstances add every page to one list, and returns the list as a single
 * group. An error on any page fails the whole run, so a partial list is never returned.
 */
#include "discovery/prometheus/sd/vultr.h"

#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

constexpr std::string_view kPrefix = "__meta_vultr_instance_";

}  // namespace

Result<void> VultrSDConfig::Validate() {
  if (auto ok = ValidateRefreshInterval("vultr_sd_configs", refresh_interval.get()); !ok) return ok;
  return http_client_config.Validate();
}

// Adds to out without clearing it, which lets the caller gather several pages in one vector.
void AppendVultrInstances(const nlohmann::json& page, int port, std::vector<std::map<std::string, std::string>>& out) {
  // Pairs of label suffix and API field; they differ where the label adds a unit or reorders the
  // name, as in "ram_mb" from "ram".
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"id", "id"},
      {"label", "label"},
      {"os", "os"},
      {"os_id", "os_id"},
      {"region", "region"},
      {"plan", "plan"},
      {"main_ip", "main_ip"},
      {"main_ipv6", "v6_main_ip"},
      {"internal_ip", "internal_ip"},
      {"hostname", "hostname"},
      {"server_status", "server_status"},
      {"vcpu_count", "vcpu_count"},
      {"ram_mb", "ram"},
      {"disk_gb", "disk"},
      {"allowed_bandwidth_gb", "allowed_bandwidth"},
  };
  for (const auto& i : cloud::Array(page, "instances")) {
    std::map<std::string, std::string> t;
    t["__address__"] = JoinHostPort(cloud::Text(i, "main_ip"), port);
    for (const auto& [name, field] : kFields) t[std::string(kPrefix) + std::string(name)] = cloud::Text(i, field);
    // Unlike the fields above, an empty list sets no label at all, so ",," never appears here.
    if (auto f = cloud::Strings(i, "features"); !f.empty()) t[std::string(kPrefix) + "features"] = JoinTags(f, ",");
    if (auto tags = cloud::Strings(i, "tags"); !tags.empty()) t[std::string(kPrefix) + "tags"] = JoinTags(tags, ",");
    out.push_back(std::move(t));
  }
}

Result<RefreshOptions> VultrSDConfig::NewRefresh(const DiscovererOptions& options) const {
  auto client = HTTPClient::New(http_client_config, options);
  if (!client) return Fail(client.error());
  RefreshOptions r;
  r.mechanism = "vultr";
  r.interval = refresh_interval.get();
  // The closure captures copies of the settings, so it doesn't depend on this config object
  // staying alive.
  r.refresh = [client = *client, base = api_url, port = port,
               timeout = refresh_interval.get()](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
    std::vector<std::map<std::string, std::string>> targets;
    std::string cursor;
    for (size_t pages = 0;; ++pages) {
      // Bounds a server that keeps handing out new cursors.
      if (pages >= cloud::kMaxPages)
        return Fail(errors::Errorf("vultr: more than {} pages of instances", cloud::kMaxPages));
      HTTPRequest req;
      req.url = base + "/v2/instances?per_page=100";
      if (!cursor.empty()) req.url += "&cursor=" + cloud::QueryEscape(cursor);
      // The limit applies to each page's request, not to the whole listing.
      req.timeout = timeout;
      req.headers = {{"Accept", "application/json"}};
      auto body = cloud::DoJSON(*client, ctx, req);
      if (!body) return Fail(errors::WithMessage(body.error(), "could not list vultr instances"));
      if (!body->is_object()) return Fail(errors::New("could not list vultr instances: the answer is not an object"));
      AppendVultrInstances(*body, port, targets);
      std::string next = cloud::Text(cloud::Object(cloud::Object(*body, "meta"), "links"), "next");
      // An empty cursor marks the last page; a repeated one would fetch the same page again, so it
      // ends the loop too.
      if (next.empty() || next == cursor) break;
      cursor = std::move(next);
    }
    std::vector<TargetGroup> groups;
    groups.push_back(cloud::MakeGroup("Vultr", targets));
    return groups;
  };
  r.refresh = cloud::Guarded(std::move(r.refresh));
  return r;
}

}  // namespace quorv::discovery::prometheus::sd

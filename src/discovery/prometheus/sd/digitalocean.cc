/*
 * Turns an account's droplet listing into one target group. The refresh built by NewRefresh asks
 * for the listing page by page, hands each answer to AppendDroplets, which adds one label map per
 * droplet that has IPv4 networks, and lets NextPage work out from the answer's links whether to go
 * on. Targets are gathered across the pages and become a group only after the last one, so a
 * failure on any page fails the whole refresh instead of giving a shortened group.
 */
#include "discovery/prometheus/sd/digitalocean.h"

#include <charconv>

#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

constexpr std::string_view kPrefix = "__meta_digitalocean_";

// The first address of the wanted type in a networks list, or empty.
std::string FirstOfType(const nlohmann::json& list, std::string_view type) {
  // A value that is not a list gives an empty string, just as a list without the wanted type does,
  // so callers can set the label either way.
  if (!list.is_array()) return {};
  for (const auto& n : list) {
    if (cloud::Text(n, "type") == type) return cloud::Text(n, "ip_address");
  }
  return {};
}

// The page after the current one, from the page links; none on the last page.
Result<std::optional<int>> NextPage(const nlohmann::json& body) {
  const auto& pages = cloud::Object(cloud::Object(body, "links"), "pages");
  // The next link only tells that another page exists; its own page number is not read.
  if (pages.is_null() || cloud::Text(pages, "next").empty()) return std::optional<int>();
  // The number is counted from prev. Without a prev link this is page 1 and the result is 2; with
  // page=2 in prev this is page 3 and the result is 4.
  int current = 1;
  if (const auto prev = cloud::Text(pages, "prev"); !prev.empty()) {
    const auto page = cloud::QueryValue(prev, "page");
    int n = 0;
    if (!page || std::from_chars(page->data(), page->data() + page->size(), n).ec != std::errc() || n < 0) {
      return Fail(errors::Errorf("invalid previous page link {:?}", prev));
    }
    current = n + 1;
  }
  return std::optional<int>(current + 1);
}

}  // namespace

Result<void> DigitalOceanSDConfig::Validate() {
  if (auto ok = ValidateRefreshInterval("digitalocean_sd_configs", refresh_interval.get()); !ok) return ok;
  return http_client_config.Validate();
}

void AppendDroplets(const nlohmann::json& page, int port, std::vector<std::map<std::string, std::string>>& out) {
  for (const auto& d : cloud::Array(page, "droplets")) {
    const auto& networks = cloud::Object(d, "networks");
    const auto& v4 = cloud::Array(networks, "v4");
    if (v4.empty()) continue;
    // May be empty: a droplet with only private IPv4 addresses is still a target, and with port 80
    // its address is then ":80".
    const std::string public_v4 = FirstOfType(v4, "public");
    std::map<std::string, std::string> t;
    t["__address__"] = JoinHostPort(public_v4, port);
    auto set = [&](std::string_view name, std::string value) {
      t[std::string(kPrefix) + std::string(name)] = std::move(value);
    };
    set("droplet_id", cloud::Text(d, "id"));
    set("droplet_name", cloud::Text(d, "name"));
    set("image", cloud::Text(cloud::Object(d, "image"), "slug"));
    set("image_name", cloud::Text(cloud::Object(d, "image"), "name"));
    set("private_ipv4", FirstOfType(v4, "private"));
    set("public_ipv4", public_v4);
    set("public_ipv6", FirstOfType(cloud::Array(networks, "v6"), "public"));
    set("region", cloud::Text(cloud::Object(d, "region"), "slug"));
    set("size", cloud::Text(d, "size_slug"));
    set("status", cloud::Text(d, "status"));
    set("vpc", cloud::Text(d, "vpc_uuid"));
    // Features and tags get no label at all when empty, unlike the labels above, which are set
    // even to an empty value.
    if (auto f = cloud::Strings(d, "features"); !f.empty()) set("features", JoinTags(f, ","));
    if (auto tags = cloud::Strings(d, "tags"); !tags.empty()) set("tags", JoinTags(tags, ","));
    out.push_back(std::move(t));
  }
}

Result<RefreshOptions> DigitalOceanSDConfig::NewRefresh(const DiscovererOptions& options) const {
  auto client = HTTPClient::New(http_client_config, options);
  if (!client) return Fail(client.error());
  RefreshOptions r;
  r.mechanism = "digitalocean";
  r.interval = refresh_interval.get();
  r.refresh = [client = *client, base = api_url, port = port,
               timeout = refresh_interval.get()](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
    std::vector<std::map<std::string, std::string>> targets;
    int page = 1;
    std::string url = base + "/v2/droplets";
    for (size_t pages = 0;; ++pages) {
      // Checked before the request, so at most kMaxPages requests are made even if the links never
      // end.
      if (pages >= cloud::kMaxPages) return Fail(errors::Errorf("more than {} pages of droplets", cloud::kMaxPages));
      HTTPRequest req;
      req.url = url;
      req.timeout = timeout;
      req.headers = {{"Accept", "application/json"}};
      auto body = cloud::DoJSON(*client, ctx, req);
      if (!body) return Fail(errors::WithMessagef(body.error(), "error while listing droplets page {}", page));
      if (!body->is_object())
        return Fail(errors::Errorf("error while listing droplets page {}: the answer is not an object", page));
      AppendDroplets(*body, port, targets);
      auto next = NextPage(*body);
      if (!next) return Fail(errors::WithMessagef(next.error(), "error while listing droplets page {}", page));
      // Page numbers must rise. If the answer to page 3 has page=1 in prev, NextPage gives 3
      // again; without this test the same droplets would be fetched and added twice.
      if (!*next || **next <= page) break;
      page = **next;
      url = base + "/v2/droplets?page=" + std::to_string(page);
    }
    std::vector<TargetGroup> groups;
    groups.push_back(cloud::MakeGroup("DigitalOcean", targets));
    return groups;
  };
  r.refresh = cloud::Guarded(std::move(r.refresh));
  return r;
}

}  // namespace quorv::discovery::prometheus::sd

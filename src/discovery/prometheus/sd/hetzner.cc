/*
 * Polls one of two server APIs, chosen by role, and turns each server into a label map, all of
 * them gathered in one target group. NewRefresh builds the closure that does a poll: it fetches,
 * has RobotTargets or HcloudTargets build the labels, and passes them to cloud::MakeGroup. The
 * Robot list comes in one request, while the Cloud role lists servers and then networks through
 * ListCloud, because private addresses are labelled with network names. A failed request or page
 * fails the whole refresh, so a partial list is not returned.
 */
#include "discovery/prometheus/sd/hetzner.h"

#include <arpa/inet.h>

#include <algorithm>

#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

constexpr std::string_view kPrefix = "__meta_hetzner_";

bool IsIPv4(std::string_view s) {
  in_addr a{};
  // inet_pton needs a NUL-terminated string, hence the copy. It returns 0 for text that is not a
  // dotted quad and -1 for an error, so only 1 counts as a match.
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

// "2001:db8::1/64" as its network, "2001:db8::/64"; an unparsable text as it is.
std::string IPv6Network(const std::string& cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string::npos) return cidr;
  in6_addr a{};
  if (inet_pton(AF_INET6, cidr.substr(0, slash).c_str(), &a) != 1) return cidr;
  int bits = 0;
  try {
    // stoi throws when no number follows the slash or when it does not fit an int; both cases hand
    // back the text unchanged.
    bits = std::stoi(cidr.substr(slash + 1));
  } catch (...) {
    return cidr;
  }
  if (bits < 0 || bits > 128) return cidr;
  for (int i = 0; i < 16; ++i) {
    // The number of leading bits of byte i that belong to the prefix. For /60, bytes 0 to 6 keep 8
    // bits, byte 7 keeps 60 - 56 = 4 and gets the mask 0xF0, and the rest keep 0 and are cleared.
    // The cast drops what the shift pushes above the low eight bits.
    const int keep = std::clamp(bits - i * 8, 0, 8);
    a.s6_addr[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
  }
  char buf[INET6_ADDRSTRLEN];
  // Printing from the binary form also normalizes the spelling, so zero groups written out in the
  // input come back compressed.
  inet_ntop(AF_INET6, &a, buf, sizeof(buf));
  return std::string(buf) + "/" + std::to_string(bits);
}

std::string Lower(std::string s) {
  // The lambda takes an unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char above 0x7F can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A missing address shows as "<nil>", the way the Cloud library prints an absent IP.
std::string OrNil(const nlohmann::json& object, std::string_view key) {
  // A null object and an object whose member has no text end in the same placeholder.
  if (object.is_null()) return "<nil>";
  std::string v = cloud::Text(object, key);
  return v.empty() ? "<nil>" : v;
}

// Every page of a Cloud list (servers or networks): page numbers from the pagination metadata, which is read
// only from JSON answers.
Result<std::vector<nlohmann::json>> ListCloud(HTTPClient& client, const core::Context& ctx, const std::string& base,
                                              std::string_view what, const std::string& query,
                                              std::chrono::nanoseconds timeout) {
  std::vector<nlohmann::json> items;
  int64_t page = 1;
  for (size_t n = 0;; ++n) {
    // Checked before the request, so at most kMaxPages requests go out. A longer list is an error
    // and not a shortened result, which would look like servers having vanished.
    if (n >= cloud::kMaxPages) return Fail(errors::Errorf("more than {} pages of {}", cloud::kMaxPages, what));
    HTTPRequest req;
    // query is appended as it stands, so the caller must escape it and start it with "&", as in
    // "&label_selector=env%3Dprod".
    req.url = fmt::format("{}/{}?page={}&per_page=50{}", base, what, page, query);
    req.timeout = timeout;
    req.headers = {{"Accept", "application/json"}};
    auto resp = client.Do(ctx, req);
    if (!resp) return Fail(resp.error());
    // With exceptions turned off, bad JSON gives a discarded value. The status is looked at first,
    // because an error answer may carry a body that is not JSON and should still be reported by
    // its status.
    auto body = nlohmann::json::parse(resp->body, nullptr, false);
    if (resp->status < 200 || resp->status > 299) {
      // A discarded body must not be searched for members, so it is replaced by null and falls
      // through to the plain status message. A 401 with an error object reads like "unable to
      // authenticate (unauthorized, 401)".
      const nlohmann::json err = body.is_discarded() ? nlohmann::json() : cloud::Object(body, "error");
      if (err.is_object()) {
        return Fail(errors::Errorf("{} ({}, {})", cloud::Text(err, "message"), cloud::Text(err, "code"), resp->status));
      }
      return Fail(
          errors::Errorf("GET {}: unexpected status {}: {}", req.url, resp->status, cloud::BodyExcerpt(resp->body)));
    }
    if (body.is_discarded() || !body.is_object()) {
      return Fail(
          errors::Errorf("GET {}: the answer is not a JSON object: {}", req.url, cloud::BodyExcerpt(resp->body)));
    }
    for (auto& item : cloud::Array(body, what)) items.push_back(item);
    // The items of this page are already stored, so an answer with another content type still
    // counts but ends the listing.
    if (!resp->Header("Content-Type").starts_with("application/json")) break;
    const int64_t next = cloud::Integer(cloud::Object(cloud::Object(body, "meta"), "pagination"), "next_page");
    // The page number has to grow; a next_page that repeats or goes backwards ends the loop and
    // cannot make it fetch the same page again.
    if (next <= page) break;
    page = next;
  }
  return items;
}

}  // namespace

Result<void> HetznerSDConfig::Validate() {
  if (role.empty()) return Fail(errors::New("role missing (one of: robot, hcloud)"));
  if (role != "robot" && role != "hcloud") return Fail(errors::Errorf("unknown role {:?}", role));
  if (auto ok = ValidateRefreshInterval("hetzner_sd_configs", refresh_interval.get()); !ok) return ok;
  return http_client_config.Validate();
}

std::vector<std::map<std::string, std::string>> HcloudTargets(const std::vector<nlohmann::json>& servers,
                                                              const std::vector<nlohmann::json>& networks, int port) {
  // Keyed by the id as text, since the private_net entries are looked up by text too: network 4711
  // there finds the listed id 4711 and its name.
  std::map<std::string, std::string> network_names;
  for (const auto& n : networks) network_names[cloud::Text(n, "id")] = cloud::Text(n, "name");
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& s : servers) {
    std::map<std::string, std::string> t;
    auto set = [&](std::string_view name, std::string value) {
      // A second write to the same name replaces the first. This matters for user labels: "my-key"
      // and "my.key" both become my_key, and the one visited later stays.
      t[std::string(kPrefix) + std::string(name)] = std::move(value);
    };
    const auto& public_net = cloud::Object(s, "public_net");
    // A server without a public IPv4 address is kept as a target, with an address such as
    // "<nil>:80".
    const std::string v4 = OrNil(cloud::Object(public_net, "ipv4"), "ip");
    const auto& v6 = cloud::Object(public_net, "ipv6");
    t["__address__"] = JoinHostPort(v4, port);
    set("role", "hcloud");
    set("server_id", cloud::Text(s, "id"));
    set("server_name", cloud::Text(s, "name"));
    set("server_status", cloud::Text(s, "status"));
    set("public_ipv4", v4);
    set("public_ipv6_network",
        v6.is_null() || cloud::Text(v6, "ip").empty() ? "<nil>" : IPv6Network(cloud::Text(v6, "ip")));
    const auto& dc = cloud::Object(s, "datacenter");
    set("datacenter", cloud::Text(dc, "name"));
    const auto& image = cloud::Object(s, "image");
    // Without an image these labels are left out altogether, not set to empty strings; the
    // location block below does the same.
    if (!image.is_null()) {
      set("hcloud_image_name", cloud::Text(image, "name"));
      set("hcloud_image_description", cloud::Text(image, "description"));
      set("hcloud_image_os_flavor", cloud::Text(image, "os_flavor"));
      set("hcloud_image_os_version", cloud::Text(image, "os_version"));
    }
    const auto& dc_location = cloud::Object(dc, "location");
    set("hcloud_datacenter_location", cloud::Text(dc_location, "name"));
    set("hcloud_datacenter_location_network_zone", cloud::Text(dc_location, "network_zone"));
    const auto& location = cloud::Object(s, "location");
    if (!location.is_null()) {
      set("hcloud_location", cloud::Text(location, "name"));
      set("hcloud_location_network_zone", cloud::Text(location, "network_zone"));
    }
    // memory goes through Integer, so 4.5 is shown as "4", while cores and disk are taken as text.
    const auto& type = cloud::Object(s, "server_type");
    set("hcloud_server_type", cloud::Text(type, "name"));
    set("hcloud_cpu_cores", cloud::Text(type, "cores"));
    set("hcloud_cpu_type", cloud::Text(type, "cpu_type"));
    set("hcloud_memory_size_gb", std::to_string(cloud::Integer(type, "memory")));
    set("hcloud_disk_size_gb", cloud::Text(type, "disk"));
    for (const auto& p : cloud::Array(s, "private_net")) {
      auto it = network_names.find(cloud::Text(p, "network"));
      // An attachment to a network that is not in the list is skipped, as there is no name to
      // build the label from.
      if (it != network_names.end()) set("hcloud_private_ipv4_" + SanitizeLabelName(it->second), cloud::Text(p, "ip"));
    }
    const auto& labels = cloud::Object(s, "labels");
    if (labels.is_object()) {
      for (const auto& [key, value] : labels.items()) {
        // Both labels share the sanitized key, so "my-key": "v" gives a labelpresent_my_key of
        // "true" and a label_my_key of "v".
        const std::string name = SanitizeLabelName(key);
        set("hcloud_labelpresent_" + name, "true");
        set("hcloud_label_" + name, value.is_string() ? value.get<std::string>() : cloud::Text(labels, key));
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<std::map<std::string, std::string>>> RobotTargets(const nlohmann::json& list, int port) {
  if (!list.is_array()) return Fail(errors::New("the server list is not an array"));
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& entry : list) {
    // Each list entry wraps its data in a "server" object.
    const auto& s = cloud::Object(entry, "server");
    std::map<std::string, std::string> t;
    auto set = [&](std::string_view name, std::string value) {
      t[std::string(kPrefix) + std::string(name)] = std::move(value);
    };
    const std::string ip = cloud::Text(s, "server_ip");
    t["__address__"] = JoinHostPort(ip, port);
    set("role", "robot");
    set("server_id", cloud::Text(s, "server_number"));
    set("server_name", cloud::Text(s, "server_name"));
    set("server_status", cloud::Text(s, "status"));
    set("public_ipv4", ip);
    set("datacenter", Lower(cloud::Text(s, "dc")));
    set("robot_datacenter", Lower(cloud::Text(s, "dc")));
    set("robot_product", cloud::Text(s, "product"));
    set("robot_cancelled", cloud::Bool(s, "cancelled") ? "true" : "false");
    // The first subnet that is not IPv4 supplies the label and ends the search. An IPv4 /29
    // followed by an IPv6 subnet of mask "64" gives the second one's ip plus "/64"; with IPv4
    // subnets alone the label is not set.
    for (const auto& subnet : cloud::Array(s, "subnet")) {
      const std::string sip = cloud::Text(subnet, "ip");
      if (!IsIPv4(sip)) {
        set("public_ipv6_network", sip + "/" + cloud::Text(subnet, "mask"));
        break;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<RefreshOptions> HetznerSDConfig::NewRefresh(const DiscovererOptions& options) const {
  auto client = HTTPClient::New(http_client_config, options);
  if (!client) return Fail(client.error());
  RefreshOptions r;
  r.mechanism = "hetzner";
  r.interval = refresh_interval.get();
  // The limit applies to one request. The Cloud role sends a request per page, so its whole
  // refresh can take longer than one interval.
  const auto timeout = refresh_interval.get();
  if (role == "robot") {
    // The init captures copy the members instead of holding this, so the closure does not depend
    // on the config object staying alive.
    r.refresh = [client = *client, url = robot_endpoint + "/server", ua = options.user_agent, port = port,
                 timeout](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
      HTTPRequest req;
      req.url = url;
      req.timeout = timeout;
      req.headers = {{"User-Agent", ua}};
      auto resp = client->Do(ctx, req);
      if (!resp) return Fail(resp.error());
      if (resp->status < 200 || resp->status > 299) {
        return Fail(errors::Errorf("non 2xx status '{}' response during hetzner service discovery with role robot",
                                   resp->status));
      }
      auto body = nlohmann::json::parse(resp->body, nullptr, false);
      if (body.is_discarded()) {
        return Fail(errors::Errorf("the robot server list is not valid JSON: {}", cloud::BodyExcerpt(resp->body)));
      }
      auto targets = RobotTargets(body, port);
      if (!targets) return Fail(targets.error());
      std::vector<TargetGroup> groups;
      groups.push_back(cloud::MakeGroup("hetzner", *targets));
      return groups;
    };
  } else {
    std::string query;
    // An empty selector adds no parameter at all; "env=prod" becomes "&label_selector=env%3Dprod".
    if (!label_selector.empty()) query = "&label_selector=" + cloud::QueryEscape(label_selector);
    r.refresh = [client = *client, base = hcloud_endpoint, query, port = port,
                 timeout](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
      auto servers = ListCloud(*client, ctx, base, "servers", query, timeout);
      if (!servers) return Fail(errors::WithMessage(servers.error(), "could not list the servers"));
      // The selector is left out here: it is meant for server labels, and networks filtered by it
      // would lose their names and with them the private address labels.
      auto networks = ListCloud(*client, ctx, base, "networks", "", timeout);
      if (!networks) return Fail(errors::WithMessage(networks.error(), "could not list the networks"));
      std::vector<TargetGroup> groups;
      groups.push_back(cloud::MakeGroup("hetzner", HcloudTargets(*servers, *networks, port)));
      return groups;
    };
  }
  r.refresh = cloud::Guarded(std::move(r.refresh));
  return r;
}

}  // namespace quorv::discovery::prometheus::sd

/*
 * Turns the container and network lists of a Docker daemon into one target group. At every
 * refresh, the function set up by NewDiscoverer fetches both lists through a shared DockerAPI and
 * hands the bodies to DockerGroup, which joins them by network id. DockerAPI settles the API
 * version on its first Get and keeps it for later calls. A failed request or an entry that cannot
 * be decoded fails the whole refresh, so a partial group is never returned.
 */
#include "discovery/prometheus/sd/docker.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/http/oauth2.h"
#include "discovery/prometheus/sd/parse_util.h"
#include "discovery/prometheus/sd/refresh.h"
#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

// DockerGroup puts this before the labels it makes itself; those from DockerNetworkLabels get
// their prefix as an argument.
constexpr std::string_view kMeta = "__meta_docker_";

// "1.40" as (1, 40); unreadable parts count as 0.
std::pair<int, int> VersionParts(std::string_view v) {
  int major = 0;
  int minor = 0;
  const auto dot = v.find('.');
  // Without a dot, find gives npos and min turns that into the whole length, so "2" reads as (2,
  // 0). from_chars leaves its target untouched when there is no number, hence the zeros above.
  std::from_chars(v.data(), v.data() + std::min(dot, v.size()), major);
  if (dot != std::string_view::npos) std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  return {major, minor};
}

using LabelMap = std::map<std::string, std::string>;

}  // namespace

// Compares by number, not by text: "1.9" is lower than "1.40", though it sorts after it as a
// string. When both are equal, b is returned.
std::string LowerDockerVersion(std::string_view a, std::string_view b) {
  return std::string(VersionParts(a) < VersionParts(b) ? a : b);
}

// The query is a JSON object of name to a set of values, with the set written as keys that are
// true: status with running and paused becomes {"status":{"paused":true,"running":true}}, then
// escaped. Filters that repeat a name are merged, and duplicate values collapse. No filters gives
// an empty string, for which Get adds no "?".
std::string DockerFiltersQuery(const std::vector<DockerFilter>& filters) {
  if (filters.empty()) return {};
  std::map<std::string, std::map<std::string, bool>> args;
  for (const auto& f : filters) {
    auto& values = args[f.name];
    for (const auto& v : f.values) values[v] = true;
  }
  return "filters=" + http::QueryEscape(nlohmann::json(args).dump());
}

// The scheme of host decides how the daemon is reached; a host without "://" has no scheme and is
// refused. Slashes at the end of the base are cut, since the request paths begin with one. The
// timeout applies to each request.
Result<std::shared_ptr<DockerAPI>> DockerAPI::New(std::string_view host, const HTTPClientConfig& http,
                                                  const DiscovererOptions& options, std::chrono::nanoseconds timeout) {
  auto api = std::shared_ptr<DockerAPI>(new DockerAPI());
  api->timeout_ = timeout;
  const auto scheme_end = host.find("://");
  const std::string_view scheme = scheme_end == std::string_view::npos ? "" : host.substr(0, scheme_end);
  const std::string_view rest = scheme_end == std::string_view::npos ? host : host.substr(scheme_end + 3);
  // Filled from the config for http and https only; unix and tcp hosts keep the defaults and send
  // no configured User-Agent.
  HTTPClientConfig settings;
  if (scheme == "unix") {
    if (rest.empty()) return Fail(errors::Errorf("unable to parse docker host `{}`", host));
    api->socket_path_ = std::string(rest);
    api->base_ = "http://localhost";
  } else if (scheme == "http" || scheme == "https") {
    settings = http;
    api->user_agent_ = options.user_agent;
    api->base_ = std::string(host);
  } else if (scheme == "tcp") {
    api->base_ = "http://" + std::string(rest);
  } else {
    return Fail(errors::Errorf("unable to parse docker host `{}`", host));
  }
  while (api->base_.ends_with('/')) api->base_.pop_back();
  auto client = HTTPClient::New(settings, options);
  if (!client) return Fail(client.error());
  api->http_ = *client;
  return api;
}

// Sends one request; path must begin with "/". socket_path_ is empty unless the host is a unix
// one.
Result<HTTPResponse> DockerAPI::Do(const core::Context& ctx, std::string_view method, const std::string& path) {
  HTTPRequest req;
  req.method = std::string(method);
  req.url = base_ + path;
  req.timeout = timeout_;
  req.unix_socket = socket_path_;
  if (!user_agent_.empty()) req.headers.emplace_back("User-Agent", user_agent_);
  return http_->Do(ctx, req);
}

// Settles the version first if that has not happened yet, then returns the body of a 200 answer.
// When neither ping gets an answer, version_ stays empty and the next Get tries again. version_ is
// set without a lock, so calls on one DockerAPI must not overlap.
Result<std::string> DockerAPI::Get(const core::Context& ctx, std::string_view path, std::string_view query) {
  if (version_.empty()) {
    auto ping = Do(ctx, "HEAD", "/_ping");
    // HEAD comes first; GET is the second try when HEAD failed or was refused.
    if (!ping || ping->status >= 400) ping = Do(ctx, "GET", "/_ping");
    if (!ping) return Fail(ping.error());
    std::string server(ping->Header("API-Version"));
    // A daemon that does not name its version is taken to speak 1.24. The lower of the two
    // versions is used, so that both sides know it.
    if (server.empty()) server = "1.24";
    version_ = LowerDockerVersion(server, kMaxVersion);
  }
  // With version 1.24, "/networks" becomes "/v1.24/networks".
  std::string target = "/v" + version_ + std::string(path);
  if (!query.empty()) target.append("?").append(query);
  auto resp = Do(ctx, "GET", target);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    std::string message;
    // Parses without throwing: a body that is not JSON gives a value that is no object, and the
    // error then shows at most its first 256 bytes.
    auto doc = nlohmann::json::parse(resp->body, nullptr, false);
    if (doc.is_object() && doc.contains("message") && doc["message"].is_string()) message = doc["message"];
    if (message.empty()) message = resp->body.substr(0, 256);
    return Fail(errors::Errorf("Error response from daemon (status {}): {}", resp->status, message));
  }
  // The body is a member of resp, so without the move it would be copied.
  return std::move(resp->body);
}

// Maps each network id to its labels, with prefix before every label name. If an id comes twice,
// the later entry wins. One entry that cannot be decoded fails the whole list.
Result<std::map<std::string, LabelMap>> DockerNetworkLabels(std::string_view body, std::string_view prefix) {
  auto doc = json::Parse(body, "error decoding network list");
  if (!doc) return Fail(doc.error());
  if (!doc->is_array()) return Fail(errors::New("error decoding network list: not a JSON array"));
  std::map<std::string, LabelMap> out;
  const std::string p(prefix);
  try {
    for (const auto& n : *doc) {
      json::ExpectObject(n, "network");
      const std::string id = json::String(n, "Id");
      LabelMap ls;
      ls[p + "id"] = id;
      ls[p + "name"] = json::String(n, "Name");
      ls[p + "scope"] = json::String(n, "Scope");
      ls[p + "internal"] = json::Bool(n, "Internal") ? "true" : "false";
      ls[p + "ingress"] = json::Bool(n, "Ingress") ? "true" : "false";
      for (const auto& [k, v] : json::StringMap(n, "Labels")) ls[p + "label_" + SanitizeLabelName(k)] = v;
      out[id] = std::move(ls);
    }
  } catch (const json::DecodeError& e) {
    return Fail(errors::Errorf("error decoding network list: {}", e.what()));
  }
  return out;
}

// Returns the first error found. Which schemes are accepted is not decided here but in
// DockerAPI::New.
Result<void> DockerSDConfig::Validate() {
  if (host.empty()) return Fail(errors::New("host missing"));
  if (auto parts = SplitURL(host); !parts) return Fail(parts.error());
  if (auto ok = ValidateRefreshInterval("docker_sd_configs", refresh_interval.get()); !ok) return ok;
  return http_client_config.Validate();
}

// Works on the two bodies alone, with no requests. Each container gives, for each of its networks,
// one target per TCP port, or a single target when it has none: two networks and two TCP ports
// make four targets, two networks and no ports make two.
Result<TargetGroup> DockerGroup(const DockerSDConfig& config, std::string_view containers_body,
                                std::string_view networks_body) {
  auto networks = DockerNetworkLabels(networks_body, "__meta_docker_network_");
  if (!networks) return Fail(errors::WithMessage(networks.error(), "error while computing network labels"));
  auto doc = json::Parse(containers_body, "error while listing containers");
  if (!doc) return Fail(doc.error());
  if (!doc->is_array()) return Fail(errors::New("error while listing containers: not a JSON array"));
  TargetGroup group;
  group.source = "Docker";
  try {
    // The networks of each container by id, to follow "container:<id>" network modes.
    std::map<std::string, const json::Json*> by_id;
    for (const auto& c : *doc) {
      json::ExpectObject(c, "container");
      // Points into doc, which outlives the map and is not changed. The map is complete before the
      // next loop because a container may refer to one listed after it.
      by_id[json::String(c, "Id")] = &c;
    }
    for (const auto& c : *doc) {
      const auto names = json::Strings(c, "Names");
      // Gives no targets, but its networks can still be found through by_id.
      if (names.empty()) continue;
      const std::string mode = json::String(json::Object(c, "HostConfig"), "NetworkMode");
      LabelMap common;
      common[std::string(kMeta) + "container_id"] = json::String(c, "Id");
      common[std::string(kMeta) + "container_name"] = names.front();
      common[std::string(kMeta) + "container_network_mode"] = mode;
      for (const auto& [k, v] : json::StringMap(c, "Labels")) {
        common[std::string(kMeta) + "container_label_" + SanitizeLabelName(k)] = v;
      }
      for (std::string_view key : {"Image", "ImageID"}) {
        if (auto v = json::String(c, key); !v.empty()) {
          common[std::string(kMeta) + (key == "Image" ? "container_image" : "container_image_id")] = v;
        }
      }
      // Networks by name (sorted); a container sharing another's network stack takes that one's networks.
      const json::Json* nets = &json::Object(json::Object(c, "NetworkSettings"), "Networks");
      std::string shared = mode;
      std::set<std::string> seen;
      // Follows a chain until some container has networks: if A shares B's network and B shares
      // C's, A takes those of C. seen ends a circle such as A to B to A. If nothing is found, nets
      // stays empty and the container gives no targets.
      while (nets->empty() && shared.starts_with("container:")) {
        const std::string ref = shared.substr(std::string_view("container:").size());
        auto it = by_id.find(ref);
        if (it == by_id.end() || !seen.insert(ref).second) break;  // unknown, or a loop of references
        nets = &json::Object(json::Object(*it->second, "NetworkSettings"), "Networks");
        shared = json::String(json::Object(*it->second, "HostConfig"), "NetworkMode");
      }
      std::map<std::string, const json::Json*> sorted;
      for (const auto& [name, n] : nets->items()) sorted[name] = &n;
      // First means first by name, not by position in the answer: of "frontend" and "backend",
      // "backend" stays.
      if (config.match_first_network && sorted.size() > 1) sorted.erase(std::next(sorted.begin()), sorted.end());
      for (const auto& [name, n] : sorted) {
        json::ExpectObject(*n, "network");
        std::string ip = json::String(*n, "IPAddress");
        // IPv6 is used only when the network gives no IPv4 address.
        if (ip.empty()) ip = json::String(*n, "GlobalIPv6Address");
        LabelMap base = common;
        base[std::string(kMeta) + "network_ip"] = ip;
        // A network missing from the list costs the target its network labels, not its place in
        // the group.
        if (auto it = networks->find(json::String(*n, "NetworkID")); it != networks->end()) {
          for (const auto& [k, v] : it->second) base[k] = v;
        }
        bool added = false;
        // The ports are the container's own, even when its networks came from another one. Entries
        // are not merged, so a port listed for two host addresses makes two targets.
        for (const auto& p : json::Array(c, "Ports")) {
          json::ExpectObject(p, "port");
          // A container with only UDP ports therefore gets the single target made below.
          if (json::String(p, "Type") != "tcp") continue;
          LabelMap ls = base;
          const int64_t private_port = json::Int(p, "PrivatePort");
          ls[std::string(kMeta) + "port_private"] = std::to_string(private_port);
          if (const int64_t public_port = json::Int(p, "PublicPort"); public_port > 0) {
            ls[std::string(kMeta) + "port_public"] = std::to_string(public_port);
            ls[std::string(kMeta) + "port_public_ip"] = json::String(p, "IP");
          }
          ls["__address__"] = JoinHostPort(ip, private_port);
          group.targets.push_back(labels::Labels::FromMap(ls));
          added = true;
        }
        if (!added) {
          // In host mode the configured host is taken as it stands, without config.port being
          // added.
          base["__address__"] = mode == "host" ? config.host_networking_host : JoinHostPort(ip, config.port);
          group.targets.push_back(labels::Labels::FromMap(base));
        }
      }
    }
  } catch (const json::DecodeError& e) {
    // Targets gathered so far are dropped with the group.
    return Fail(errors::Errorf("error while listing containers: {}", e.what()));
  }
  return group;
}

Result<std::unique_ptr<Discoverer>> DockerSDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  auto api = DockerAPI::New(host, http_client_config, options, refresh_interval.get());
  if (!api) return Fail(errors::WithMessage(api.error(), "error setting up docker client"));
  // The refresh function holds this copy and a share of the API, so it does not depend on the
  // config object staying alive, and the version settled in the first refresh serves the later
  // ones. The refresh interval is also the timeout of each request.
  const DockerSDConfig config = *this;
  std::shared_ptr<DockerAPI> docker = std::move(*api);
  RefreshOptions refresh;
  refresh.mechanism = "docker";
  refresh.interval = refresh_interval.get();
  refresh.refresh = [config, docker](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
    auto containers = docker->Get(ctx, "/containers/json", DockerFiltersQuery(config.filters));
    if (!containers) return Fail(errors::WithMessage(containers.error(), "error while listing containers"));
    auto networks = docker->Get(ctx, "/networks");
    if (!networks) return Fail(errors::WithMessage(networks.error(), "error while computing network labels"));
    // Reached only when both lists have arrived.
    return OneGroup(DockerGroup(config, *containers, *networks));
  };
  return std::unique_ptr<Discoverer>(new RefreshDiscoverer(options, std::move(refresh)));
}

}  // namespace quorv::discovery::prometheus::sd

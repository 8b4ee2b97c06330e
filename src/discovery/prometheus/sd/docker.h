#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/codec_traits.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/sd/http_client.h"

namespace quorv::discovery::prometheus::sd {

// One `filters` entry of the Docker mechanisms: the Engine API's list filter name and its accepted values.
struct DockerFilter {
  static constexpr std::string_view kGoTypeName = "moby.Filter";
  std::string name;
  std::vector<std::string> values;
  bool operator==(const DockerFilter&) const = default;
};

template <class V>
void Describe(V& v, DockerFilter& c) {
  v("name", c.name);
  v("values", c.values);
}

// The "filters" query parameter: "filters=" and {"<name>":{"<value>":true,...},...} with keys sorted, URL-encoded;
// empty for none.
std::string DockerFiltersQuery(const std::vector<DockerFilter>& filters);

// A Docker Engine API endpoint: "unix:///path", "tcp://host:port", "http://..." or "https://...". The inline HTTP
// client settings and the User-Agent apply to http and https only; a unix socket is spoken to directly. The API
// version is negotiated on first use (HEAD /_ping, then GET /_ping) and prefixes every later path.
class DockerAPI {
 public:
  // The highest API version asked for; a server that offers less is spoken to in its own version.
  static constexpr std::string_view kMaxVersion = "1.43";

  static Result<std::shared_ptr<DockerAPI>> New(std::string_view host, const HTTPClientConfig& http,
                                                const DiscovererOptions& options, std::chrono::nanoseconds timeout);
  // GET <path> (with "?query" when given) under the negotiated version; a non-200 answer is an error naming the
  // status and the body's "message".
  Result<std::string> Get(const core::Context& ctx, std::string_view path, std::string_view query = {});

 private:
  Result<HTTPResponse> Do(const core::Context& ctx, std::string_view method, const std::string& path);

  std::string base_;         // "http://host:port" (or "http://localhost" over a unix socket)
  std::string socket_path_;  // set for unix sockets
  std::shared_ptr<HTTPClient> http_;
  std::string user_agent_;
  std::chrono::nanoseconds timeout_{0};
  std::string version_;  // negotiated; empty until then
};

// The lower of two API versions ("1.40" against "1.43").
std::string LowerDockerVersion(std::string_view a, std::string_view b);

// The networks list (GET /networks) as labels per network id, named <prefix>id, _name, _scope, _internal,
// _ingress and _label_<name>.
Result<std::map<std::string, std::map<std::string, std::string>>> DockerNetworkLabels(std::string_view body,
                                                                                      std::string_view prefix);

// `docker_sd_configs`: the running containers of a Docker engine, a target per container, network and TCP port.
struct DockerSDConfig {
  static constexpr std::string_view kName = "docker";
  static constexpr std::string_view kGoTypeName = "moby.plain";
  static constexpr std::string_view kGoListTypeName = "moby.DockerSDConfig";

  HTTPClientConfig http_client_config;
  std::string host;
  config::GoInt port = 80;
  std::string host_networking_host = "localhost";
  std::vector<DockerFilter> filters;
  ModelDuration refresh_interval{std::chrono::seconds(60)};
  bool match_first_network = true;

  bool operator==(const DockerSDConfig&) const = default;
  Result<void> Validate();
  void SetDirectory(std::string_view dir) { http_client_config.SetDirectory(dir); }
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;
};

template <class V>
void Describe(V& v, DockerSDConfig& c) {
  Describe(v, c.http_client_config);
  v("host", c.host);
  v("port", c.port);
  v("host_networking_host", c.host_networking_host);
  v("filters", c.filters);
  v("refresh_interval", c.refresh_interval);
  v("match_first_network", c.match_first_network);
}

// The group (source "Docker") of a container list and a network list.
Result<TargetGroup> DockerGroup(const DockerSDConfig& config, std::string_view containers, std::string_view networks);

}  // namespace quorv::discovery::prometheus::sd

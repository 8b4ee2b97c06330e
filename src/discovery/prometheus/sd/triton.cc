/*
 * Discovers Triton containers or compute nodes by polling a discovery endpoint over HTTP. Validate
 * checks the configuration, and NewRefresh builds a client and a refresh function that fetches the
 * URL from DiscoveryURL and passes the body to TritonTargets. The role decides the URL path, the
 * JSON array read and the labels set. Failures in the request, status or parsing come back as
 * errors, not as an empty target list.
 */
#include "discovery/prometheus/sd/triton.h"

#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {

Result<void> TritonSDConfig::Validate() {
  // The parsing code tests only for "cn" and would treat another role as containers, so other
  // values must stop here.
  if (role != "container" && role != "cn") {
    return Fail(errors::New("triton SD configuration requires role to be 'container' or 'cn'"));
  }
  if (account.empty()) return Fail(errors::New("triton SD configuration requires an account"));
  if (dns_suffix.empty()) return Fail(errors::New("triton SD configuration requires a dns_suffix"));
  if (endpoint.empty()) return Fail(errors::New("triton SD configuration requires an endpoint"));
  if (refresh_interval.get().count() <= 0) {
    return Fail(errors::New("triton SD configuration requires RefreshInterval to be a positive integer"));
  }
  return tls_config.Validate();
}

std::string TritonSDConfig::DiscoveryURL() const {
  // With version 1 the path is /v1/discover for containers and /v1/gz/discover for compute nodes.
  std::string url =
      fmt::format("{}://{}:{}/v{}/{}discover", scheme, endpoint, port, version, role == "cn" ? "gz/" : "");
  // Groups filter containers only; for compute nodes they are ignored. Groups a and b are joined
  // to "a,b" and escaped as a single query value.
  if (role == "container" && !groups.empty()) {
    std::string joined;
    for (const auto& g : groups) joined += (joined.empty() ? "" : ",") + g;
    url += "?groups=" + cloud::QueryEscape(joined);
  }
  return url;
}

Result<std::vector<std::map<std::string, std::string>>> TritonTargets(const TritonSDConfig& config,
                                                                      std::string_view body) {
  const bool cn = config.role == "cn";
  // The false turns off exceptions: malformed JSON yields a discarded value, which fails below
  // together with valid JSON that is not an object, such as a bare array.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(errors::Errorf("an error occurred unmarshaling the {}discovery response json: invalid JSON: {}",
                               cn ? "compute node " : "", cloud::BodyExcerpt(body)));
  }
  const std::string port = std::to_string(config.port);
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& item : cloud::Array(doc, cn ? "cns" : "containers")) {
    std::map<std::string, std::string> t;
    if (cn) {
      // The host name is built from parts: no brackets whatever they hold.
      t["__address__"] = cloud::Text(item, "server_uuid") + "." + config.dns_suffix + ":" + port;
      t["__meta_triton_machine_id"] = cloud::Text(item, "server_uuid");
      t["__meta_triton_machine_alias"] = cloud::Text(item, "server_hostname");
    } else {
      // With vm_uuid "u1", dns_suffix "s.test" and port 9163 the address is "u1.s.test:9163". The
      // port is the one used for the discovery endpoint.
      t["__address__"] = cloud::Text(item, "vm_uuid") + "." + config.dns_suffix + ":" + port;
      t["__meta_triton_machine_id"] = cloud::Text(item, "vm_uuid");
      t["__meta_triton_machine_alias"] = cloud::Text(item, "vm_alias");
      t["__meta_triton_machine_brand"] = cloud::Text(item, "vm_brand");
      t["__meta_triton_machine_image"] = cloud::Text(item, "vm_image_uuid");
      t["__meta_triton_server_id"] = cloud::Text(item, "server_uuid");
      // A container without groups gets no groups label, rather than an empty one.
      if (auto g = cloud::Strings(item, "groups"); !g.empty()) t["__meta_triton_groups"] = JoinTags(g, ",");
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<RefreshOptions> TritonSDConfig::NewRefresh(const DiscovererOptions& options) const {
  HTTPClientConfig http;
  http.tls_config = tls_config;
  auto client = HTTPClient::New(http, options);
  if (!client) return Fail(client.error());
  RefreshOptions r;
  r.mechanism = "triton";
  r.interval = refresh_interval.get();
  // The function holds its own copies of the client, configuration and URL, so it stays usable
  // after this configuration object is gone. The URL is therefore fixed here and does not follow
  // later changes to the configuration.
  r.refresh = [client = *client, config = *this,
               url = DiscoveryURL()](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
    HTTPRequest req;
    req.url = url;
    auto resp = client->Do(ctx, req);
    if (!resp) {
      return Fail(
          errors::WithMessage(resp.error(), "an error occurred when requesting targets from the discovery endpoint"));
    }
    // An error page must not pass for an empty list: only a success answer replaces the targets.
    if (resp->status < 200 || resp->status > 299) {
      return Fail(errors::Errorf("an error occurred when requesting targets from the discovery endpoint: status {}: {}",
                                 resp->status, cloud::BodyExcerpt(resp->body)));
    }
    auto targets = TritonTargets(config, resp->body);
    if (!targets) return Fail(targets.error());
    std::vector<TargetGroup> groups;
    // All targets go into a single group made with the discovery URL, even when the list is empty.
    groups.push_back(cloud::MakeGroup(url, *targets));
    return groups;
  };
  r.refresh = cloud::Guarded(std::move(r.refresh));
  return r;
}

}  // namespace quorv::discovery::prometheus::sd

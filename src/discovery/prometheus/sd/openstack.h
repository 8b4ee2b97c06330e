#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/codec_traits.h"
#include "core/config/secret.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/cloud_api.h"
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/sd/refresh.h"

namespace quorv::discovery::prometheus::sd {

// `openstack_sd_configs`: Nova's servers (role "instance") or hypervisors (role "hypervisor") in one region,
// found through the Keystone catalog after a password or application-credential login at every refresh.
struct OpenStackSDConfig {
  static constexpr std::string_view kName = "openstack";
  static constexpr std::string_view kGoTypeName = "openstack.plain";

  std::string identity_endpoint;
  std::string username;
  std::string userid;
  config::Secret password;
  std::string project_name;
  std::string project_id;
  std::string domain_name;
  std::string domain_id;
  std::string application_credential_name;
  std::string application_credential_id;
  config::Secret application_credential_secret;
  std::string role;
  std::string region;
  ModelDuration refresh_interval{std::chrono::seconds(60)};
  config::GoInt port = 80;
  bool all_tenants = false;
  TLSConfig tls_config;
  std::string availability = "public";

  bool operator==(const OpenStackSDConfig& o) const { return cloud::Fingerprint(*this) == cloud::Fingerprint(o); }
  Result<void> Validate();
  void SetDirectory(std::string_view dir) { tls_config.SetDirectory(dir); }
  // The polling of this source; its refresh may be called on its own (tests do).
  Result<RefreshOptions> NewRefresh(const DiscovererOptions& options) const;
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const {
    auto r = NewRefresh(options);
    if (!r) return Fail(r.error());
    return std::unique_ptr<Discoverer>(new RefreshDiscoverer(options, std::move(*r)));
  }
};

template <class V>
void Describe(V& v, OpenStackSDConfig& c) {
  v("identity_endpoint", c.identity_endpoint);
  v("username", c.username);
  v("userid", c.userid);
  v("password", c.password);
  v("project_name", c.project_name);
  v("project_id", c.project_id);
  v("domain_name", c.domain_name);
  v("domain_id", c.domain_id);
  v("application_credential_name", c.application_credential_name);
  v("application_credential_id", c.application_credential_id);
  v("application_credential_secret", c.application_credential_secret);
  v("role", c.role);
  v("region", c.region);
  v("refresh_interval", c.refresh_interval);
  v("port", c.port);
  v("all_tenants", c.all_tenants);
  v("tls_config", c.tls_config);
  v("availability", c.availability);
}

namespace openstack {

// What a login needs: the configured settings, or those of the OS_* environment variables.
struct AuthOptions {
  std::string identity_endpoint;
  std::string username, userid;
  std::string password;
  std::string project_name, project_id;
  std::string domain_name, domain_id;
  std::string application_credential_name, application_credential_id, application_credential_secret;
  bool system_scope = false;
};

// The settings from OS_* variables (getenv), with the messages of the usual OpenStack clients for what is missing.
Result<AuthOptions> AuthOptionsFromEnv(const std::function<const char*(const char*)>& getenv);

// The body of a Keystone v3 token request.
Result<nlohmann::json> TokenRequestV3(const AuthOptions& auth);

// The URL of the first catalog endpoint of the type with the interface and region; none is an error.
Result<std::string> FindEndpoint(const nlohmann::json& catalog, std::string_view type, std::string_view availability,
                                 std::string_view region);

std::vector<std::map<std::string, std::string>> HypervisorTargets(const std::vector<nlohmann::json>& hypervisors,
                                                                  int port);
// Floating IPs (Nova's list) and servers become one target per fixed address.
std::vector<std::map<std::string, std::string>> InstanceTargets(const std::vector<nlohmann::json>& servers,
                                                                const nlohmann::json& floating_ips, int port,
                                                                const log::Logger* logger);

}  // namespace openstack
}  // namespace quorv::discovery::prometheus::sd

#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/codec_traits.h"
#include "core/instrument/scope/scope.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/cloud_common.h"
#include "discovery/prometheus/sd/discoverer.h"

namespace quorv::discovery::prometheus::sd {

// `azure_sd_configs`: the virtual machines and scale-set machines of a subscription (or one resource group), each
// with a primary network interface one target.
struct AzureSDConfig {
  static constexpr std::string_view kName = "azure";
  static constexpr std::string_view kGoTypeName = "azure.plain";

  std::string environment = "AzurePublicCloud";
  std::string authentication_method = "OAuth";  // or "ManagedIdentity"
  std::string subscription_id;
  std::string tenant_id;
  std::string client_id;
  config::Secret client_secret;
  std::string resource_group;
  ModelDuration refresh_interval{std::chrono::seconds(300)};
  config::GoInt port = 80;
  HTTPClientConfig http_client_config;  // the ARM calls' transport; token requests use a plain client

  bool operator==(const AzureSDConfig&) const = default;
  // "azure SD configuration requires a subscription_id"; for OAuth a tenant_id, a client_id and a client_secret;
  // then the method, a positive refresh_interval and the HTTP settings.
  Result<void> Validate();
  void SetDirectory(std::string_view dir) { http_client_config.SetDirectory(dir); }
  // Makes the mechanism's own metrics on scope, so that they show from start-up.
  static void RegisterMetrics(const instrument::scope::Scope& scope);
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;
};

template <class V>
void Describe(V& v, AzureSDConfig& c) {
  v("environment", c.environment);
  v("authentication_method", c.authentication_method);
  v("subscription_id", c.subscription_id);
  v("tenant_id", c.tenant_id);
  v("client_id", c.client_id);
  v("client_secret", c.client_secret);
  v("resource_group", c.resource_group);
  v("refresh_interval", c.refresh_interval);
  v("port", c.port);
  Describe(v, c.http_client_config);
}

// The endpoints of a cloud, each ending in '/'.
struct AzureCloud {
  std::string active_directory;  // login host
  std::string resource_manager;  // ARM base, also the tokens' resource
};

// The cloud of an `environment` name (case-insensitive); AzureStackCloud reads the JSON file named by
// AZURE_ENVIRONMENT_FILEPATH (resourceManagerEndpoint, activeDirectoryEndpoint).
Result<AzureCloud> FindAzureCloud(std::string_view name, const EnvFunc& env);

struct AzureDiscoveryOptions {
  RequestFunc arm;    // with the configured HTTP settings
  RequestFunc token;  // a plain client
  EnvFunc env = ProcessEnv;
  instrument::scope::Scope scope;
  log::Logger logger;
};

class AzureDiscovery {
 public:
  AzureDiscovery(AzureSDConfig config, AzureDiscoveryOptions options);
  // A new token, then every machine and its network interfaces.
  Result<std::vector<TargetGroup>> Refresh(const core::Context& ctx);

 private:
  Result<std::string> Token(const core::Context& ctx, const AzureCloud& cloud);
  // Every entry of a list, following nextLink within the ARM host.
  Result<void> List(const core::Context& ctx, const std::string& url, const std::string& token,
                    const std::function<void(const nlohmann::json&)>& each);

  AzureSDConfig config_;
  AzureDiscoveryOptions options_;
  instrument::scope::Counter failures_;
};

}  // namespace quorv::discovery::prometheus::sd

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/secret.h"
#include "core/kube/http_client.h"

// How to reach an API server: its address and the credentials and trust that every request carries.
namespace quorv::kube {

struct RestConfig {
  // "https://host:port", possibly with a path prefix that every API path follows; no trailing slash.
  std::string host;
  TLSConfig tls;
  std::shared_ptr<TokenSource> token;
  std::string username;
  config::Secret password;
  // Impersonation and other header lines sent with every request.
  std::vector<std::string> headers;
  // Per-request header lines and transport settings, as HTTPClientOptions has them.
  std::function<Result<std::vector<std::string>>(const core::Context& ctx, const std::string& url)> request_headers;
  std::function<void(void* curl_easy, const std::string& url)> configure_transport;
  std::string user_agent;
  std::string accept = "application/json";
  // The namespace of the current context (kubeconfig) or of the service account (in cluster).
  std::string namespace_name;

  // The options of an HTTP client that speaks as this configuration.
  HTTPClientOptions ClientOptions() const;
};

// Where a kubeconfig is read from: the files of KUBECONFIG (":"-separated, the first definition of a name wins,
// missing files skipped), else ~/.kube/config.
struct KubeConfigSources {
  std::function<std::string(std::string_view)> getenv;  // none: the process environment
  std::vector<std::string> files;                       // set: these files instead of the variables
};

// The configuration of the kubeconfig's current context: server, certificate authority (file or data), bearer
// token or token file, client certificate and key (files or data), basic authentication, impersonation. An exec
// or auth-provider credential plugin is refused with a message naming it; so are a CA together with
// insecure-skip-tls-verify, more than one kind of credential, and a missing current context.
Result<RestConfig> LoadKubeConfig(const KubeConfigSources& sources = {});
// One kubeconfig document (YAML or JSON); relative file names resolve against dir.
Result<RestConfig> ParseKubeConfig(std::string_view text, const std::string& dir);

// The configuration the collector uses: from a kubeconfig when out_of_cluster (falling back to the in-cluster
// settings when no kubeconfig exists), else in cluster; with the user agent set and JSON accepted. Fails with
// "error creating kube client config" or "could not create kube cluster config" around the cause.
Result<RestConfig> NewKubeConfig(bool out_of_cluster, std::string_view user_agent,
                                 const KubeConfigSources& kubeconfig = {});

}  // namespace quorv::kube

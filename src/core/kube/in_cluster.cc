#include "core/kube/in_cluster.h"

#include <fstream>
#include <sstream>

#include "core/env/env.h"

namespace quorv::kube {

Result<RestConfig> InClusterConfig(const InClusterSources& sources) {
  auto getenv = sources.getenv ? sources.getenv : [](std::string_view n) { return env::OSEnvVarLoader(n); };
  std::string host = getenv("KUBERNETES_SERVICE_HOST");
  std::string port = getenv("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return Fail(errors::New(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
        "defined"));
  }
  // The token is read now, so a pod without one fails at once, and re-read later as the kubelet rotates it.
  auto token = TokenSource::File(sources.token_file);
  if (auto t = token->Token(); !t) return Fail(t.error());
  RestConfig cfg;
  cfg.host = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  cfg.token = std::move(token);
  {
    std::ifstream in(sources.ca_file);
    if (in) {
      cfg.tls.ca_file = sources.ca_file;
    }
  }
  std::string ns_file = sources.token_file;
  if (auto slash = ns_file.rfind('/'); slash != std::string::npos) {
    std::ifstream in(ns_file.substr(0, slash + 1) + "namespace");
    std::stringstream ss;
    if (in) {
      ss << in.rdbuf();
      cfg.namespace_name = ss.str();
    }
  }
  return cfg;
}

}  // namespace quorv::kube

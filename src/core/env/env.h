#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/env/user_agent.h"
#include "core/log/logger.h"

// The settings the deployment passes through environment variables, read once at start.
namespace quorv::env {

// Looks a variable up by name; an unset variable gives the empty text.
using EnvVarLoaderFn = std::function<std::string(std::string_view name)>;
// Reads the host name of the machine.
using HostnameFn = std::function<Result<std::string>()>;

// The process environment.
std::string OSEnvVarLoader(std::string_view name);
// The operating system's host name.
Result<std::string> OSHostname();

struct Env {
  std::string api_token;                        // API_TOKEN
  std::string hostname;                         // the host name; empty when it cannot be read
  bool enable_extended_writes_retries = false;  // ENABLE_EXTENDED_WRITES_RETRIES
  std::string kubernetes_node_name;             // KUBERNETES_NODE_NAME
  std::string kubernetes_node_ip;               // KUBERNETES_NODE_IP
  std::string kubernetes_pod_name;              // KUBERNETES_POD_NAME
  std::string kubernetes_namespace_name;        // KUBERNETES_NAMESPACE
  std::string kubernetes_cluster_name;          // KUBERNETES_CLUSTER_NAME
  int64_t internal_failure_percentage = 0;      // INTERNAL_FAILURE_PERCENTAGE
  bool running_in_quorvant = false;             // RUNNING_IN_QUORVANT
  bool run_service_monitor_comparison = false;  // RUN_SERVICE_MONITOR_DIFFING
  std::string memory_limit;                     // GOMEMLIMIT
  // What every outgoing HTTP and gRPC request of this build carries, unless its section names another.
  std::string user_agent = UserAgent();

  // The pod name when set, else the host name: what identifies this collector instance.
  const std::string& PodNameOrHostname() const { return kubernetes_pod_name.empty() ? hostname : kubernetes_pod_name; }

  bool operator==(const Env&) const = default;
};

// Reads the record: the host name first, then every variable through loader, each value sanitised. A boolean
// or integer that does not parse logs a warning and gives false or 0; so does an unreadable host name.
Env GetEnv(const log::Logger& logger, const EnvVarLoaderFn& loader);
Env GetEnv(const log::Logger& logger, const EnvVarLoaderFn& loader, const HostnameFn& hostname);

// Trims white space around s, then drops one leading and one trailing double quote, each on its own; nothing
// is trimmed after the quotes are gone.
std::string SanitizeString(std::string_view s);

}  // namespace quorv::env

#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/maps/immutable_map.h"
#include "core/config/discovery_config.h"

// What the Kubernetes resource wrappers, the ServiceMonitor translation, job matching and the job generator share.
namespace quorv::discovery::kubernetes::common {

// An immutable map of meta labels, shared by reference among every target built from one object.
using MetaLabels = maps::ImmutableMapPtr<std::string>;
using MetaLabelsBuilder = maps::ImmutableMapBuilder<std::string>;

// The result of matching one configured job against meta labels.
struct MatchResult {
  bool matched = false;
  bool continue_matching = false;  // the job's `selector.continue`
};

// "no selector": a job configuration (or ServiceMonitor endpoint) without a Kubernetes selector.
const Error& ErrNoSelectors();
bool IsNoSelectors(const Error& err);

// For every label: "__meta_kubernetes_service_label_<sanitised>" = value and
// "__meta_kubernetes_service_labelpresent_<sanitised>" = "true".
void AddServiceMetaLabels(const std::map<std::string, std::string>& labels, MetaLabelsBuilder& b);

// A text to use as a relabel replacement that stands for itself: every "$" doubled, so that a value such as "$1"
// is written as "$1" and never refers to a capture group.
std::string LiteralReplacement(std::string_view value);

// A regular expression matching exactly the text value.
std::string LiteralRegex(std::string_view value);

// Which of the collector's own environment variables and files a pod annotation or a ServiceMonitor may name as a
// credential for an endpoint that the pod or ServiceMonitor chooses (`discovery.kubernetes.allowedCredentialSources`).
// Without it they could make the collector send its own secrets (the service-account token, API tokens in its
// environment) to any address. Empty by default: nothing is allowed.
class CredentialSources {
 public:
  CredentialSources() = default;
  explicit CredentialSources(const config::AllowedCredentialSourcesConfiguration& c)
      : env_vars_(c.env_vars), files_(c.files) {}

  bool AllowsEnvVar(std::string_view name) const;
  bool AllowsFile(std::string_view path) const;

 private:
  std::vector<std::string> env_vars_;
  std::vector<std::string> files_;
};

}  // namespace quorv::discovery::kubernetes::common

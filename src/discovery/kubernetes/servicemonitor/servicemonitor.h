#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/labels/labels.h"
#include "base/labels/mutator.h"
#include "base/maps/snapshot_map.h"
#include "base/maps/view.h"
#include "core/config/kubernetes_config.h"
#include "core/config/scrape_config.h"
#include "core/instrument/options.h"
#include "core/kube/secrets_reader.h"
#include "discovery/kubernetes/common/common.h"
#include "discovery/kubernetes/resources/objects.h"
#include "scrape/labelmatcher/selector.h"
#include "scrape/relabel/config.h"
#include "scrape/relabel/processor.h"
#include "scrape/relabel/regex_cache.h"

// ServiceMonitors turned into job configurations, and the store of the deployed ones. Every endpoint of a
// ServiceMonitor becomes one EndpointConfiguration: a JobConfiguration for the scraper facade and the relabel rules
// that decide which pod ports and endpoint-slice addresses it selects.
namespace quorv::discovery::kubernetes::servicemonitor {

struct Options {
  relabel::RegexCache* regex_cache = nullptr;             // required
  std::optional<instrument::Options> instrument_options;  // required
  std::optional<labels::KubernetesSelectorConfiguration> global_selector;
  std::shared_ptr<kube::SecretsReader> secrets_reader;  // required
  std::vector<labels::Configuration> job_default_relabels;
  std::vector<labels::Configuration> metric_default_relabels;
  bool prometheus_fallback_job_label = false;
  bool legacy_port_behavior = false;
  bool default_match_services_from_same_namespace = false;
  bool restricted_mode = false;
  // The collector's files that an endpoint may name as credentials (bearerTokenFile, tlsConfig's certFile and
  // keyFile); others are refused and listed among the ignored fields.
  common::CredentialSources credential_sources;

  // "instrument options is required", "secrets reader is required", "regex cache is required", then the global
  // selector's own validation.
  Result<void> Validate() const;
};

Options OptionsFromConfig(const config::ServiceMonitorConfiguration& c, relabel::RegexCache* regex_cache,
                          instrument::Options instrument_options, std::shared_ptr<kube::SecretsReader> secrets_reader,
                          common::CredentialSources credential_sources = {});

enum class MatchStatus : int { kNoMatch = 0, kSuccessfulMatch = 1, kOnlySelectorMatch = 2 };

enum class PortMatchingType : int { kServicePort = 0, kContainerPort = 1 };

class EndpointConfiguration {
 public:
  const std::string& Name() const { return job_config_->name; }
  const config::JobConfiguration& JobConfig() const { return *job_config_; }
  // Shared, immutable: jobs made from this endpoint keep it as their explanation.
  const std::shared_ptr<const config::JobConfiguration>& SharedJobConfig() const { return job_config_; }
  const std::vector<std::string>& IgnoredFields() const { return ignored_fields_; }
  PortMatchingType GetPortMatchingType() const { return port_matching_type_; }
  bool AllowSeveralMatches() const { return job_config_->selector.continue_matching; }

  // Evaluates the endpoint over the meta labels of one candidate, with the caller's scratch set and editor.
  MatchStatus Matches(relabel::Processor& processor, labels::Labels& scratch, labels::Mutator& mutator,
                      const maps::View<std::string>& meta_labels) const;
  // The same over the candidate's label set that BuildLabelSet made from meta_labels, so that one candidate is
  // evaluated against many endpoints with one set.
  MatchStatus MatchesLabelSet(relabel::Processor& processor, const labels::Labels& label_set,
                              const maps::View<std::string>& meta_labels) const;
  // The status when the namespace or the selector alone decides it, read straight from the view; none when the
  // whole rule list has to run. Most candidates are decided here, without a label set.
  std::optional<MatchStatus> PrefilterStatus(const maps::View<std::string>& meta_labels) const;
  // A meta label and the value that it must have in every candidate this endpoint selects, when the selector
  // alone decides that (a matchLabels term checked before any other rule runs); none otherwise.
  const std::optional<std::pair<std::string, std::string>>& RequiredLabel() const { return required_label_; }

 private:
  friend Result<EndpointConfiguration> NewEndpointConfiguration(const resources::ServiceMonitor& sm, int index,
                                                                const Options& opts,
                                                                const resources::ServiceMonitorEndpoint& ep);
  std::shared_ptr<const config::JobConfiguration> job_config_;
  std::shared_ptr<const labelmatcher::Selector> namespace_selector_;
  std::vector<relabel::Config> relabel_configs_;
  std::optional<relabel::Config> selector_matching_rule_;
  // The selector's keep and drop rules when no rule runs before them, so that they see the candidate's own labels.
  std::vector<relabel::Config> selector_rules_;
  std::optional<std::pair<std::string, std::string>> required_label_;
  std::optional<relabel::Config> port_rule_;  // the port's keep rule, when no rule before it changes labels
  PortMatchingType port_matching_type_ = PortMatchingType::kServicePort;
  std::vector<std::string> ignored_fields_;
};

Result<EndpointConfiguration> NewEndpointConfiguration(const resources::ServiceMonitor& sm, int index,
                                                       const Options& opts,
                                                       const resources::ServiceMonitorEndpoint& ep);

// The endpoint configurations of a list that a candidate may match, found by the label value each one requires
// (RequiredLabel), so that a candidate is checked against the few configurations that can select it instead of
// all. A configuration left out of a candidate's list would have rejected it: its selector fails. Holds positions
// in the list it was built from, which must outlive it unchanged.
class ConfigIndex {
 public:
  explicit ConfigIndex(const std::vector<EndpointConfiguration>& configs);

  // Into out, ascending: the positions of the configurations whose required value the candidate carries, and of
  // those that require none.
  void Candidates(const maps::View<std::string>& meta_labels, std::vector<uint32_t>& out) const;

 private:
  struct ByLabel {
    std::string name;
    absl::flat_hash_map<std::string, std::vector<uint32_t>> by_value;
  };
  std::vector<ByLabel> labels_;
  std::vector<uint32_t> unindexed_;
};

// Fills out with the view's labels sorted by name, a newer layer winning over an older one. The texts are the
// view's: out is valid while its layers live.
void BuildLabelSet(const maps::View<std::string>& meta_labels, labels::Labels& out);

struct DeployedServiceMonitor {
  resources::ServiceMonitor service_monitor;
  std::vector<EndpointConfiguration> configs;  // one per endpoint, in endpoint order
};

Result<std::shared_ptr<const DeployedServiceMonitor>> NewDeployedServiceMonitor(const resources::ServiceMonitor& sm,
                                                                                const Options& opts);

// The deployed ServiceMonitors, by "namespace/name". Safe for concurrent use: the discovery loop stores and reads,
// the debug pages list.
class DeployedServiceMonitors {
 public:
  static Result<std::unique_ptr<DeployedServiceMonitors>> New(Options opts);

  // Translates and stores sm. A ServiceMonitor that the global selector no longer selects is removed (it stops
  // being scraped). A translation error keeps what was stored before.
  Result<void> UpsertServiceMonitor(const resources::ServiceMonitor& sm);
  // True when it was stored.
  bool DeleteServiceMonitor(std::string_view namespace_name, std::string_view name);
  // Every endpoint configuration: ServiceMonitors in no defined order, endpoints in order.
  std::vector<EndpointConfiguration> Configs() const;
  std::vector<resources::ServiceMonitor> AllK8sServiceMonitors() const;

 private:
  explicit DeployedServiceMonitors(Options opts);
  bool MatchesGlobalSelector(const resources::ServiceMonitor& sm) const;

  Options options_;
  std::optional<labelmatcher::Selector> global_selector_;
  maps::SnapshotMap<std::string, std::shared_ptr<const DeployedServiceMonitor>> deployed_;
};

}  // namespace quorv::discovery::kubernetes::servicemonitor

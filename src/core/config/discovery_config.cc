/*
 * Checks the Kubernetes discovery settings after decoding and works out the selectors for the pod
 * watch. Selectors are run through the field or label parser only to see whether they are valid;
 * the parsed form is dropped and the configured text is what callers get. Each check returns at
 * its first failure, with the parser's error wrapped in a message that quotes the setting.
 */
#include "core/config/discovery_config.h"

#include <array>

#include "core/config/enum_words.h"
#include "core/config/kube_selector.h"

namespace quorv::config {
namespace {

// The position of a word is its enumerator's number, so annotations_first at index 1 must match
// kAnnotationsFirst = 1. Reordering one list without the other would silently change what a word
// means.
constexpr std::array<std::string_view, 4> kPodMatchingWords = {"all", "annotations_first", "service_monitors_first",
                                                               "service_monitors_only"};

}  // namespace

Result<PodMatchingStrategy> PodMatchingStrategy::Parse(std::string_view word) {
  auto i = ParseWord("PodMatchingStrategy", word, kPodMatchingWords);
  if (!i) return Fail(i.error());
  // The cast relies on the index coming from the word table: service_monitors_only gives 3, which
  // is kServiceMonitorsOnly.
  return PodMatchingStrategy{Value(*i)};
}

std::string_view PodMatchingStrategy::String() const { return WordAt(value, kPodMatchingWords); }

// Parse cannot give a number outside the table, but value is a public member and can be set to one
// by a cast.
Result<void> PodMatchingStrategy::Validate() const {
  return CheckWordIndex("PodMatchingStrategy", value, kPodMatchingWords.size());
}

Result<void> KubeletConfiguration::Validate() const {
  // probes_metrics_enabled is not part of the conflict: enabled with probes passes, enabled with
  // cAdvisor metrics fails.
  if (enabled && (kubelet_metrics_enabled || cadvisor_metrics_enabled)) {
    return Fail(errors::New(
        "should only set kubletMonitoring.enabled or individual kubeletMonitoring.kubeletMetricsEnabled and "
        "kubeletMonitoring.cadvisorMetricsEnabled flags"));
  }
  return {};
}

Result<void> MetadataConfiguration::Validate() const {
  // The comparison is exact, so "Pod" fails, and so does an entry that leaves resource at its
  // empty default.
  if (resource != "pod") return Fail(errors::New("metadata config target must be \"pod\""));
  return {};
}

Result<void> AdditionalPodMatchingConfiguration::Validate() const {
  if (field_selector.empty() && label_selector.empty()) {
    return Fail(errors::New("fieldSelector or labelSelector or both must be set"));
  }
  // Either selector may be left empty once the check above has passed, so each is parsed only when
  // set.
  if (!field_selector.empty()) {
    if (auto parsed = ParseFieldSelector(field_selector); !parsed) {
      return Fail(errors::WithMessagef(parsed.error(), "invalid pod matching fieldSelector: '{}'", field_selector));
    }
  }
  if (!label_selector.empty()) {
    if (auto parsed = ParseLabelSelector(label_selector); !parsed) {
      return Fail(errors::WithMessagef(parsed.error(), "invalid pod matching labelSelector: '{}'", label_selector));
    }
  }
  // A rule that is absent is fine, but one that is present must carry a selector.
  if (activation_rule) {
    const std::string& sel = activation_rule->pod_label_selector;
    if (sel.empty()) return Fail(errors::New("podLabelSelector must be set in activationRule"));
    if (auto parsed = ParseLabelSelector(sel); !parsed) {
      return Fail(
          errors::WithMessagef(parsed.error(), "invalid pod matching activationRule podLabelSelector: '{}'", sel));
    }
  }
  return {};
}

Result<std::string> KubernetesDiscoveryConfiguration::PodFieldSelectorOrDefault(
    std::string_view kubernetes_node_name) const {
  // The default is built without being parsed: node n1 gives "spec.nodeName=n1", and an empty node
  // name gives "spec.nodeName=" with no error.
  if (pod_field_selector.empty()) return std::string(kPodFieldSelectorPrefix) + std::string(kubernetes_node_name);
  if (auto parsed = ParseFieldSelector(pod_field_selector); !parsed) {
    return Fail(errors::WithMessagef(parsed.error(), "invalid pod fieldSelector: '{}'", pod_field_selector));
  }
  return pod_field_selector;
}

Result<std::string> KubernetesDiscoveryConfiguration::PodLabelSelectorOrDefault() const {
  // Empty is a valid result here, returned without calling the parser, so callers must expect it.
  if (pod_label_selector.empty()) return std::string();
  if (auto parsed = ParseLabelSelector(pod_label_selector); !parsed) {
    return Fail(errors::WithMessagef(parsed.error(), "invalid pod labelSelector: '{}'", pod_label_selector));
  }
  return pod_label_selector;
}

Result<void> KubernetesDiscoveryConfiguration::ValidateAdditionalPodMatching() const {
  // The reported index counts from 0, and entries after the first bad one are not checked. An
  // empty list passes.
  for (size_t i = 0; i < additional_pod_matching.size(); ++i) {
    if (auto ok = additional_pod_matching[i].Validate(); !ok) {
      return Fail(
          errors::WithMessagef(ok.error(), "invalid kubernetes additionalPodMatching configuration at index {}", i));
    }
  }
  return {};
}

}  // namespace quorv::config

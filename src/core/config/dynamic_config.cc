/*
 * Compares, prints and builds the records of run-time settings. The pointer form of Equals settles
 * absent records itself and leaves the rest to the member comparison, which in turn compares the
 * proxy lists.
 */
#include "core/config/dynamic_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorv::config {

bool DatadogProxyConfiguration::Equals(const DatadogProxyConfiguration& other) const {
  // Order and repeats count: [a b] and [b a] are different.
  return include == other.include && exclude == other.exclude;
}

std::string DatadogProxyConfiguration::String() const {
  std::string out;
  if (!include.empty()) out += fmt::format("include: [{}]", fmt::join(include, " "));
  if (!include.empty() && !exclude.empty()) out += ", ";
  if (!exclude.empty()) out += fmt::format("exclude: [{}]", fmt::join(exclude, " "));
  return out;
}

bool DynamicConfiguration::Equals(const DynamicConfiguration& other) const {
  return metrics_push_timeout == other.metrics_push_timeout &&
         disable_span_collection == other.disable_span_collection &&
         datadog_proxy_configuration.Equals(other.datadog_proxy_configuration);
}

DynamicConfiguration DefaultDynamicConfiguration() {
  DynamicConfiguration c;
  // The field itself starts at zero, so a plain DynamicConfiguration is not the default record.
  c.metrics_push_timeout = std::chrono::seconds(15);
  return c;
}

bool Equals(const DynamicConfiguration* a, const DynamicConfiguration* b) {
  if (!a || !b) return a == b;
  return a->Equals(*b);
}

}  // namespace quorv::config

#pragma once

#include <chrono>
#include <string>
#include <vector>

// The settings that may change while the collector runs, taken from the gateway's answers; also the YAML form
// of the optional `dynamic` section. A record, once published, is never changed.
namespace quorv::config {

struct DatadogProxyConfiguration {
  std::vector<std::string> include;
  std::vector<std::string> exclude;

  bool Equals(const DatadogProxyConfiguration& other) const;
  // "include: [a b], exclude: [c]"; the empty text when both lists are empty.
  std::string String() const;
  bool Empty() const { return include.empty() && exclude.empty(); }
};

template <class V>
void Describe(V& v, DatadogProxyConfiguration& c) {
  v("include", c.include);
  v("exclude", c.exclude);
}

struct DynamicConfiguration {
  std::chrono::nanoseconds metrics_push_timeout{0};
  bool disable_span_collection = false;
  DatadogProxyConfiguration datadog_proxy_configuration;  // left out when written and empty

  bool Equals(const DynamicConfiguration& other) const;
};

template <class V>
void Describe(V& v, DynamicConfiguration& c) {
  v("metricsPushTimeout", c.metrics_push_timeout);
  v("disableSpanCollection", c.disable_span_collection);
  v("datadogProxyConfiguration", c.datadog_proxy_configuration);
}

// Push timeout 15 s, kill switch off, both lists empty.
DynamicConfiguration DefaultDynamicConfiguration();

// Equality where either side may be absent: both absent are equal, one absent is not.
bool Equals(const DynamicConfiguration* a, const DynamicConfiguration* b);

}  // namespace quorv::config

/*
 * Plain records for the `wrapper` section, each paired with a Describe template that passes its
 * members to a visitor under their file keys.
 */
#pragma once

#include <string>
#include <vector>

#include "core/instrument/metrics_config.h"

// `wrapper`: retired, read by nothing; kept so that files that still have it load.
namespace quorv::config {

struct WrapperLogFilterRuleConfiguration {
  std::string metric;
  std::string filter;
};

template <class V>
void Describe(V& v, WrapperLogFilterRuleConfiguration& c) {
  v("metric", c.metric);
  v("filter", c.filter);
}

struct WrapperLogFilterConfiguration {
  bool enabled = false;
  std::vector<WrapperLogFilterRuleConfiguration> filters;
};

template <class V>
void Describe(V& v, WrapperLogFilterConfiguration& c) {
  v("enabled", c.enabled);
  v("filters", c.filters);
}

struct WrapperConfiguration {
  std::string listen_address;
  instrument::MetricsConfiguration metrics;
  WrapperLogFilterConfiguration log_filter;
};

// The metrics and the log filter go to the visitor as whole members, and their own Describe
// functions supply the keys beneath "metrics" and "logFilter".
template <class V>
void Describe(V& v, WrapperConfiguration& c) {
  v("listenAddress", c.listen_address);
  v("metrics", c.metrics);
  v("logFilter", c.log_filter);
}

}  // namespace quorv::config

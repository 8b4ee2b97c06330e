/*
 * Holds the settings of the push endpoints, one struct for each kind of section. Every struct has
 * a Describe template that passes each key and its field to a visitor, and a nested struct is
 * handed over as one field, so a visitor can descend from PushConfiguration to the leaves. The
 * fields go by non-const reference, which lets a visitor fill them in as well as read them. A
 * field that is missing from Describe is unknown to every visitor.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/config/graphite_config.h"
#include "core/config/retry_config.h"
#include "core/instrument/metrics_config.h"

namespace quorv::config {

// A push endpoint that is only switched on or off.
struct PushEndpointConfiguration {
  bool enabled = false;
  RetryConfiguration retry;
};

template <class V>
void Describe(V& v, PushEndpointConfiguration& c) {
  v("enabled", c.enabled);
  v("retry", c.retry);
}

// `push.wavefront`.
struct WavefrontConfiguration {
  // Declared as a string_view so that it can be constexpr; ModeOrDefault copies it into a string.
  static constexpr std::string_view kDefaultMode = "regular";

  bool enabled = false;
  RetryConfiguration retry;
  std::optional<std::string> mode;  // the line parser's tagged-name mode
  std::vector<instrument::HistogramBucket> default_histogram_buckets;

  // Only an absent mode gives "regular". A mode set to an empty string is returned empty.
  std::string ModeOrDefault() const { return mode ? *mode : std::string(kDefaultMode); }
  // The upper bounds in the order given; empty when the line processor's defaults apply.
  std::vector<double> HistogramBucketBounds() const;
};

// The keys are the spelling used in the configuration, so changing one changes what users must
// write; the C++ names can change freely.
template <class V>
void Describe(V& v, WavefrontConfiguration& c) {
  v("enabled", c.enabled);
  v("retry", c.retry);
  v("mode", c.mode);
  v("defaultHistogramBuckets", c.default_histogram_buckets);
}

// One element of the two port lists below; nothing here checks the address or the protocol.
struct MXPortConfiguration {
  std::string address;
  std::string protocol;
};

template <class V>
void Describe(V& v, MXPortConfiguration& c) {
  v("address", c.address);
  v("protocol", c.protocol);
}

// `push.mx`: retired, read by nothing.
struct PushMXConfiguration {
  bool enabled = false;
  bool debug_mode = false;
  std::string udp_address;
  std::string tcp_address;
  std::vector<MXPortConfiguration> udp_ports;
  std::vector<MXPortConfiguration> tcp_ports;
  RetryConfiguration retry;
};

template <class V>
void Describe(V& v, PushMXConfiguration& c) {
  v("enabled", c.enabled);
  v("debugMode", c.debug_mode);
  v("udpAddress", c.udp_address);
  v("tcpAddress", c.tcp_address);
  v("udpPorts", c.udp_ports);
  v("tcpPorts", c.tcp_ports);
  v("retry", c.retry);
}

// `push`.
struct PushConfiguration {
  // The plain endpoints share one type, so a field added to it appears under each of their keys.
  PushEndpointConfiguration prometheus_remote_write;
  GraphiteConfiguration statsd;
  DogStatsDConfiguration dogstatsd;
  TaggedStatsDConfiguration tagged_statsd;
  GraphiteConfiguration carbon;
  PushEndpointConfiguration openmetrics;
  PushEndpointConfiguration import_open_metrics;
  PushEndpointConfiguration import_prometheus;
  PushEndpointConfiguration pushgateway;
  PushEndpointConfiguration signal_fx;
  WavefrontConfiguration wavefront;
  PushMXConfiguration mx;  // retired
};

// The retired section is still listed, so a visitor meets its key like the others.
template <class V>
void Describe(V& v, PushConfiguration& c) {
  v("prometheusRemoteWrite", c.prometheus_remote_write);
  v("statsd", c.statsd);
  v("dogstatsd", c.dogstatsd);
  v("taggedStatsd", c.tagged_statsd);
  v("carbon", c.carbon);
  v("openmetrics", c.openmetrics);
  v("importOpenMetrics", c.import_open_metrics);
  v("importPrometheus", c.import_prometheus);
  v("pushgateway", c.pushgateway);
  v("signalFX", c.signal_fx);
  v("wavefront", c.wavefront);
  v("mx", c.mx);
}

}  // namespace quorv::config

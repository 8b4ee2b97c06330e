#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

// The `metrics` section: self-instrumentation. See core/log/config.h for the Describe convention.
//
// Enumerations are small structs with a static Parse(word) -> Result<T> and String(); the decoder calls Parse
// while it reads the file, so a bad word fails the load with Parse's message.
namespace quorv::instrument {

using Duration = std::chrono::nanoseconds;

struct ExtendedMetricsType {
  enum Value : int { kNone = 0, kSimple = 1, kModerate = 2, kDetailed = 3, kRuntime = 4 };
  Value value = kNone;

  // "" gives simple; anything but the exact words fails with
  // "invalid ExtendedMetricsType '%s' valid types are: %s".
  static Result<ExtendedMetricsType> Parse(std::string_view word);
  std::string_view String() const;  // "unknown" outside the list
};

struct MetricSanitizationType {
  enum Value : int { kNone = 0, kMX = 1, kPrometheus = 2, kPrometheusRelaxed = 3 };
  Value value = kNone;

  // "" gives none; else "invalid MetricSanitizationType '%s' valid types are: %s".
  static Result<MetricSanitizationType> Parse(std::string_view word);
  std::string_view String() const;
};

struct ScopeConfiguration {
  std::string prefix;
  Duration reporting_interval{0};
  std::map<std::string, std::string> tags;
};

template <class V>
void Describe(V& v, ScopeConfiguration& c) {
  v("prefix", c.prefix);
  v("reportingInterval", c.reporting_interval);
  v("tags", c.tags);
}

// Settings of the MX reporter; the collector accepts them and builds no such reporter of its own.
struct MXConfiguration {
  std::string host_port;
  std::vector<std::string> host_ports;
  std::string service;
  std::string env;
  std::map<std::string, std::string> tags;
  int64_t queue = 0;
  int64_t packet_size = 0;
  bool include_host = false;
  int64_t histogram_bucket_tag_precision = 0;
  std::map<std::string, std::string> internal_tags;
};

template <class V>
void Describe(V& v, MXConfiguration& c) {
  v("hostPort", c.host_port);
  v("hostPorts", c.host_ports);
  v("service", c.service);
  v("env", c.env);
  v("tags", c.tags);
  v("queue", c.queue);
  v("packetSize", c.packet_size);
  v("includeHost", c.include_host);
  v("histogramBucketTagPrecision", c.histogram_bucket_tag_precision);
  v("internalTags", c.internal_tags);
}

struct HistogramBucket {
  double upper = 0;
};

template <class V>
void Describe(V& v, HistogramBucket& c) {
  v("upper", c.upper);
}

struct SummaryObjective {
  double percentile = 0;
  double allowed_error = 0;
};

template <class V>
void Describe(V& v, SummaryObjective& c) {
  v("percentile", c.percentile);
  v("allowedError", c.allowed_error);
}

struct PrometheusConfiguration {
  std::string handler_path;
  std::string listen_address;
  std::string timer_type;
  std::vector<HistogramBucket> default_histogram_buckets;
  std::vector<SummaryObjective> default_summary_objectives;
  std::string on_error;
};

template <class V>
void Describe(V& v, PrometheusConfiguration& c) {
  v("handlerPath", c.handler_path);
  v("listenAddress", c.listen_address);
  v("timerType", c.timer_type);
  v("defaultHistogramBuckets", c.default_histogram_buckets);
  v("defaultSummaryObjectives", c.default_summary_objectives);
  v("onError", c.on_error);
}

struct MetricsConfiguration {
  std::optional<ScopeConfiguration> scope;
  std::optional<MXConfiguration> mx;
  std::optional<PrometheusConfiguration> prometheus;
  double sampling_rate = 0;
  std::optional<ExtendedMetricsType> extended;
  std::optional<MetricSanitizationType> sanitization;
  Duration extended_metrics_scrape_interval{0};

  // samplingRate in (0, 1], else 1.
  double SampleRate() const;
  // scope.reportingInterval, 1 s when zero or absent.
  Duration ReportInterval() const;
};

template <class V>
void Describe(V& v, MetricsConfiguration& c) {
  v("scope", c.scope);
  v("mx", c.mx);
  v("prometheus", c.prometheus);
  v("samplingRate", c.sampling_rate);
  v("extended", c.extended);
  v("sanitization", c.sanitization);
  v("extendedMetricsScrapeInterval", c.extended_metrics_scrape_interval);
}

}  // namespace quorv::instrument

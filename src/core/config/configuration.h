#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "core/config/backend_config.h"
#include "core/config/datadog_config.h"
#include "core/config/debug_config.h"
#include "core/config/discovery_config.h"
#include "core/config/dynamic_config.h"
#include "core/config/kubernetes_config.h"
#include "core/config/push_config.h"
#include "core/config/retry_config.h"
#include "core/config/scrape_config.h"
#include "core/config/spans_config.h"
#include "core/config/wrapper_config.h"
#include "core/instrument/metrics_config.h"
#include "core/log/config.h"

// The collector's configuration: the typed form of its YAML file. Defaults are applied by accessors where values
// are read (never written into the record), and validation runs when the server builds the component that takes
// a section, not at load time.
namespace quorv::config {

// `performance`.
struct PerformanceConfiguration {
  static constexpr int64_t kDefaultReservedMemoryPercent = 15;

  std::optional<bool> enforce_soft_memory_limit;
  int64_t reserved_memory_percent = 0;

  bool EnforceSoftMemoryLimitOrDefault() const { return enforce_soft_memory_limit.value_or(true); }
  // reservedMemoryPercent, 15 when 0; a value above 99 or negative fails with
  // "reservedMemoryPercent limit should be a value in range [0; 100), got: %v".
  Result<int64_t> ReservedMemoryPercentOrDefault() const;
};

template <class V>
void Describe(V& v, PerformanceConfiguration& c) {
  v("enforceSoftMemoryLimit", c.enforce_soft_memory_limit);
  v("reservedMemoryPercent", c.reserved_memory_percent);
}

struct Configuration {
  static constexpr std::string_view kDefaultAnnotationsPrefix = "prometheus.io/";

  std::string listen_address;
  std::string grpc_listen_address;  // retired
  PerformanceConfiguration performance;
  log::Configuration logging;
  instrument::MetricsConfiguration metrics;
  BackendConfiguration backend;
  DiscoveryConfiguration discovery;
  KubernetesConfiguration kubernetes;
  LabelsConfiguration labels;
  ScrapeConfiguration scrape;
  std::vector<JobConfiguration> jobs;
  PushConfiguration push;
  std::optional<WrapperConfiguration> wrapper;  // retired
  std::optional<DynamicConfiguration> dynamic;
  SpansConfiguration spans;
  ServiceMonitorConfiguration service_monitor;
  DebugConfiguration debug;
  IngestionBufferingConfiguration ingestion_buffering;
  DatadogForwardingConfiguration datadog_forwarding;

  // kubernetes.processor.annotationsPrefix, "prometheus.io/" when empty.
  std::string AnnotationsPrefix() const;
};

template <class V>
void Describe(V& v, Configuration& c) {
  v("listenAddress", c.listen_address);
  v("grpcListenAddress", c.grpc_listen_address);
  v("performance", c.performance);
  v("logging", c.logging);
  v("metrics", c.metrics);
  v("backend", c.backend);
  v("discovery", c.discovery);
  v("kubernetes", c.kubernetes);
  v("labels", c.labels);
  v("scrape", c.scrape);
  v("jobs", c.jobs);
  v("push", c.push);
  v("wrapper", c.wrapper);
  v("dynamic", c.dynamic);
  v("spans", c.spans);
  v("serviceMonitor", c.service_monitor);
  v("debug", c.debug);
  v("ingestionBuffering", c.ingestion_buffering);
  v("datadogForwarding", c.datadog_forwarding);
}

}  // namespace quorv::config

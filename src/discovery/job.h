#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/maps/view.h"
#include "core/config/scrape_config.h"
#include "scrape/http_client_config.h"
#include "scrape/relabel/config.h"

// The vocabulary every producer of scrape work hands to the scraper facade: jobs, their targets and options.
namespace quorv::discovery {

// How a target was found.
enum class TargetSourceType : uint32_t {
  InvalidTargetSourceType = 0,  // not through Kubernetes resources: kubelet, probes, self-scrape
  AnnotatedTargetSourceType = 1,
  ServiceMonitorPodTargetSourceType = 2,
  ServiceMonitorEndpointTargetSourceType = 3,
};

// "invalid", "annotated", "servicemonitor_pods", "servicemonitor_endpoints"; any other value is "invalid".
std::string_view String(TargetSourceType t);

inline constexpr TargetSourceType TargetSourceTypes[] = {
    TargetSourceType::InvalidTargetSourceType,
    TargetSourceType::AnnotatedTargetSourceType,
    TargetSourceType::ServiceMonitorPodTargetSourceType,
    TargetSourceType::ServiceMonitorEndpointTargetSourceType,
};

// One discovered scrape target.
struct Target {
  uint32_t Port = 0;
  std::string Address;  // "host:port", IPv6 hosts in brackets
  std::string Namespace;
  std::string InstanceName;  // becomes the "instance" label
  maps::View<std::string> MetaLabels;
  TargetSourceType SourceType = TargetSourceType::InvalidTargetSourceType;

  // {"Port","Address","Namespace","InstanceName","MetaLabels","Labels":null,"SourceType"}.
  Result<std::string> MarshalJSON() const;
};

// Per-job scrape settings a producer set; an empty or absent value means it did not.
struct JobOptions {
  std::string Path;
  std::optional<std::map<std::string, std::vector<std::string>>> Params;
  std::string Scheme;
  std::string Prefix;  // used by endpoint de-duplication only; the facade ignores it
  std::chrono::nanoseconds ScrapeInterval{0};
  std::chrono::nanoseconds ScrapeTimeout{0};
  std::optional<bool> HonorLabels;
  std::optional<bool> HonorTimestamps;
  std::optional<scrape::HTTPClientConfig> HTTPClientConfig;  // replaces the job's HTTP settings whole
  std::optional<bool> ScrapeClassicHistograms;
  std::optional<bool> EnableCompression;
};

struct JobProcessOptions {
  bool DebugLog = false;  // log the generated scrape configuration at debug level
  std::vector<relabel::Config> RelabelConfigs;
  std::vector<relabel::Config> MetricRelabelConfigs;
};

// Why a job exists, for the debug pages.
struct Config {
  const config::JobConfiguration* Generated = nullptr;
  bool Prom = false;  // made for Prometheus discovery or the self-scrape
  std::string Rationale;
};

struct Job {
  std::string Name;
  std::vector<Target> Targets;
  JobOptions Options;
  JobProcessOptions ProcessOptions;
  Config ConfigRule;
};

struct NewJobOpts {
  std::string Name;
  std::vector<Target> Targets;
  JobOptions Opts;
  JobProcessOptions ProcOpts;
  Config ConfigRule;
};

Job NewJob(NewJobOpts opts);

}  // namespace quorv::discovery

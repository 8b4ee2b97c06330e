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
#include "base/maps/view.h"
#include "core/config/scrape_config.h"
#include "scrape/http_client_config.h"
#include "scrape/relabel/config.h"

// The vocabulary every producer of scrape work hands to the scraper facade: jobs, their targets and options.
namespace quorv::discovery {

// How a target was found.
enum class TargetSourceType : uint32_t {
  kInvalid = 0,  // not through Kubernetes resources: kubelet, probes, self-scrape
  kAnnotated = 1,
  kServiceMonitorPod = 2,
  kServiceMonitorEndpoint = 3,
};

// "invalid", "annotated", "servicemonitor_pods", "servicemonitor_endpoints"; any other value is "invalid".
std::string_view String(TargetSourceType t);

inline constexpr TargetSourceType kTargetSourceTypes[] = {
    TargetSourceType::kInvalid,
    TargetSourceType::kAnnotated,
    TargetSourceType::kServiceMonitorPod,
    TargetSourceType::kServiceMonitorEndpoint,
};

// One discovered scrape target.
struct Target {
  uint32_t port = 0;
  std::string address;  // "host:port", IPv6 hosts in brackets
  std::string namespace_name;
  std::string instance_name;  // becomes the "instance" label
  maps::View<std::string> meta_labels;
  TargetSourceType source_type = TargetSourceType::kInvalid;

  // {"Port","Address","Namespace","InstanceName","MetaLabels","Labels":null,"SourceType"}.
  Result<std::string> MarshalJSON() const;
};

// Per-job scrape settings a producer set; an empty or absent value means it did not.
struct JobOptions {
  std::string path;
  std::optional<std::map<std::string, std::vector<std::string>>> params;
  std::string scheme;
  std::string prefix;  // used by endpoint de-duplication only; the facade ignores it
  std::chrono::nanoseconds scrape_interval{0};
  std::chrono::nanoseconds scrape_timeout{0};
  std::optional<bool> honor_labels;
  std::optional<bool> honor_timestamps;
  std::optional<scrape::HTTPClientConfig> http_client_config;  // replaces the job's HTTP settings whole
  std::optional<bool> scrape_classic_histograms;
  std::optional<bool> enable_compression;
};

struct JobProcessOptions {
  bool debug_log = false;  // log the generated scrape configuration at debug level
  std::vector<relabel::Config> relabel_configs;
  std::vector<relabel::Config> metric_relabel_configs;
};

// Why a job exists, for the debug pages.
struct Config {
  std::shared_ptr<const config::JobConfiguration> generated;  // shared and never changed
  bool prom = false;                                          // made for Prometheus discovery or the self-scrape
  std::string rationale;
};

struct Job {
  std::string name;
  std::vector<Target> targets;
  JobOptions options;
  JobProcessOptions process_options;
  Config config_rule;
};

struct NewJobOpts {
  std::string name;
  std::vector<Target> targets;
  JobOptions opts;
  JobProcessOptions proc_opts;
  Config config_rule;
};

Job NewJob(NewJobOpts opts);

}  // namespace quorv::discovery

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/labels/labels.h"
#include "scrape/http_client_config.h"
#include "scrape/relabel/config.h"

// One job's scrape configuration, with the keys of a Prometheus `scrape_configs` entry. Discovery fills it, from
// Prometheus configuration or from the collector's own job options; the engine only reads it.
namespace quorv::scrape {

using Duration = std::chrono::nanoseconds;

struct ScrapeConfig {
  std::string job_name;
  Duration scrape_interval{std::chrono::minutes(1)};
  Duration scrape_timeout{std::chrono::seconds(10)};
  std::string metrics_path = "/metrics";
  std::string scheme = "http";
  // Query parameters, each with its values in order.
  std::map<std::string, std::vector<std::string>> params;
  bool honor_labels = false;
  bool honor_timestamps = true;
  bool enable_compression = true;
  bool always_scrape_classic_histograms = false;

  int64_t sample_limit = 0;                       // float samples per scrape; 0: none
  int64_t native_histogram_bucket_limit = 0;      // buckets per native histogram; 0: none
  double native_histogram_min_bucket_factor = 0;  // at most 1.00271 (or 0): no limit on the schema

  std::vector<relabel::Config> relabel_configs;
  std::vector<relabel::Config> metric_relabel_configs;
  HTTPClientConfig http_client_config;

  // Read and compared, never acted on.
  int64_t body_size_limit = 0;
  int64_t target_limit = 0;
  int64_t label_limit = 0;
  int64_t label_name_length_limit = 0;
  int64_t label_value_length_limit = 0;
  int64_t keep_dropped_targets = 0;
  bool track_timestamps_staleness = false;
  // The scrape's Accept list is fixed by the loop; these only take part in the comparison.
  std::vector<std::string> scrape_protocols;
  std::string fallback_scrape_protocol;
  bool scrape_native_histograms = false;
  bool convert_classic_histograms_to_nhcb = false;
  bool extra_scrape_metrics = false;
  std::string metric_name_validation_scheme;
  std::string metric_name_escaping_scheme;
  std::string scrape_failure_log_file;
};

// Deep value equality over every member: a change of any of them reloads the job's pool.
bool operator==(const ScrapeConfig& a, const ScrapeConfig& b);

// The whole configuration a manager is given: the scrape jobs and the global external labels.
struct PrometheusConfig {
  labels::Labels external_labels;
  std::vector<ScrapeConfig> scrape_configs;
};

}  // namespace quorv::scrape

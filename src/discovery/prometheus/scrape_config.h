#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/labels/relabel_config.h"
#include "core/config/raw_yaml.h"
#include "core/config/scrape_config.h"
#include "discovery/prometheus/byte_size.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/target_group.h"

namespace YAML {
class Node;
}

// The Prometheus scrape configuration (`discovery.prometheus.scrape_configs`), read strictly in Prometheus's own
// key names, with its defaults and its validation messages.
namespace quorv::discovery::prometheus {

inline constexpr std::chrono::minutes kDefaultFileSDRefreshInterval{5};

// One `file_sd_configs` entry.
struct FileSDConfig {
  // Path patterns ending in .json, .yml or .yaml (all lower or all upper case), "*" only in the last element.
  std::vector<std::string> files;
  ModelDuration refresh_interval{kDefaultFileSDRefreshInterval};

  // "file service discovery config must contain at least one path name"; "path name %q is not valid for file
  // discovery".
  Result<void> Validate() const;
};

template <class V>
void Describe(V& v, FileSDConfig& c) {
  v("files", c.files);
  v("refresh_interval", c.refresh_interval);
}

// A relabel rule in Prometheus's key names, decoded into the rule record the scrape engine validates and runs.
struct RelabelRule {
  labels::Configuration rule;
};

template <class V>
void Describe(V& v, RelabelRule& r) {
  v("source_labels", r.rule.source_labels);
  v("separator", r.rule.separator);
  v("regex", r.rule.regex);
  v("modulus", r.rule.modulus);
  v("target_label", r.rule.target_label);
  v("replacement", r.rule.replacement);
  v("action", r.rule.action);
}

// One scrape job. A zero interval or timeout is filled by CompleteScrapeConfigs; a zero limit means no limit.
// The collector reads no `global` section, so what a job would inherit from it comes from an empty one: limits
// stay as written (the global ones are 0), and ParseScrapeConfig fills the unset switches (false), the protocols
// and the name schemes.
struct ScrapeConfig {
  std::string job_name;
  ModelDuration scrape_interval;
  ModelDuration scrape_timeout;
  // Absent: the Prometheus default list, with PrometheusProto first when native histograms are scraped.
  std::optional<std::vector<std::string>> scrape_protocols;
  std::string fallback_scrape_protocol;
  std::string metrics_path = "/metrics";
  std::string scheme = "http";
  std::map<std::string, std::vector<std::string>> params;
  bool honor_labels = false;
  bool honor_timestamps = true;
  bool track_timestamps_staleness = false;
  bool enable_compression = true;
  ByteSize body_size_limit;
  uint64_t sample_limit = 0;
  uint64_t target_limit = 0;
  uint64_t label_limit = 0;
  uint64_t label_name_length_limit = 0;
  uint64_t label_value_length_limit = 0;
  uint64_t keep_dropped_targets = 0;
  uint64_t native_histogram_bucket_limit = 0;
  double native_histogram_min_bucket_factor = 0;
  std::optional<bool> scrape_native_histograms;
  std::optional<bool> always_scrape_classic_histograms;
  bool scrape_classic_histograms = false;  // the 2.x name of always_scrape_classic_histograms
  std::optional<bool> convert_classic_histograms_to_nhcb;
  std::optional<bool> extra_scrape_metrics;
  std::string metric_name_validation_scheme;  // "", "legacy" or "utf8"; "" becomes utf8
  // "allow-utf-8", "underscores", "dots" or "values"; "" follows the validation scheme (legacy: underscores).
  std::string metric_name_escaping_scheme;
  std::string scrape_failure_log_file;
  HTTPClientConfig http_client_config;  // its keys sit directly in the job
  std::vector<TargetGroupConfig> static_configs;
  std::vector<FileSDConfig> file_sd_configs;
  // The entries of every registered `<name>_sd_configs` key, grouped by key in the order the keys are written,
  // each decoded by its mechanism. Not among the described keys: ParseScrapeConfig decodes them apart.
  std::vector<std::shared_ptr<const sd::SDConfig>> sd_configs;
  std::vector<RelabelRule> relabel_configs;
  std::vector<RelabelRule> metric_relabel_configs;
};

template <class V>
void Describe(V& v, ScrapeConfig& c) {
  v("job_name", c.job_name);
  v("scrape_interval", c.scrape_interval);
  v("scrape_timeout", c.scrape_timeout);
  v("scrape_protocols", c.scrape_protocols);
  v("fallback_scrape_protocol", c.fallback_scrape_protocol);
  v("metrics_path", c.metrics_path);
  v("scheme", c.scheme);
  v("params", c.params);
  v("honor_labels", c.honor_labels);
  v("honor_timestamps", c.honor_timestamps);
  v("track_timestamps_staleness", c.track_timestamps_staleness);
  v("enable_compression", c.enable_compression);
  v("body_size_limit", c.body_size_limit);
  v("sample_limit", c.sample_limit);
  v("target_limit", c.target_limit);
  v("label_limit", c.label_limit);
  v("label_name_length_limit", c.label_name_length_limit);
  v("label_value_length_limit", c.label_value_length_limit);
  v("keep_dropped_targets", c.keep_dropped_targets);
  v("native_histogram_bucket_limit", c.native_histogram_bucket_limit);
  v("native_histogram_min_bucket_factor", c.native_histogram_min_bucket_factor);
  v("scrape_native_histograms", c.scrape_native_histograms);
  v("always_scrape_classic_histograms", c.always_scrape_classic_histograms);
  v("scrape_classic_histograms", c.scrape_classic_histograms);
  v("convert_classic_histograms_to_nhcb", c.convert_classic_histograms_to_nhcb);
  v("extra_scrape_metrics", c.extra_scrape_metrics);
  v("metric_name_validation_scheme", c.metric_name_validation_scheme);
  v("metric_name_escaping_scheme", c.metric_name_escaping_scheme);
  v("scrape_failure_log_file", c.scrape_failure_log_file);
  Describe(v, c.http_client_config);
  v("static_configs", c.static_configs);
  v("file_sd_configs", c.file_sd_configs);
  v("relabel_configs", c.relabel_configs);
  v("metric_relabel_configs", c.metric_relabel_configs);
}

// Decodes and validates one scrape configuration, in this order:
//  - a null or empty entry: "scrape config cannot be empty";
//  - a service-discovery section of Prometheus's whose mechanism is not built in: "service discovery %s is not
//    supported; use static_configs or file_sd_configs";
//  - a null entry in a list: "empty or null section in static_configs" (or file_sd_configs, or any
//    `<name>_sd_configs` key), "empty or null target relabeling rule in scrape config", "empty or null metric
//    relabeling rule in scrape config";
//  - strict decoding: unknown keys and wrong shapes, bad durations and sizes;
//  - each `<name>_sd_configs` entry, decoded and validated by its mechanism (its own messages);
//  - "job_name is empty"; the HTTP client checks; static group labels ("%q is not a valid label name");
//    static targets containing "/" when the job has no relabel_configs ("%q is not a valid hostname"); the
//    file_sd_configs checks;
//  - the defaults a job inherits, then the protocols ("scrape_protocols cannot be empty", "duplicated protocol in
//    scrape_protocols, got %v", "scrape_protocols: unknown scrape protocol %v, supported: %v", each followed by
//    " for scrape config with job name %q"; "invalid fallback_scrape_protocol for scrape config with job name %q:
//    %w") and the name schemes;
//  - relabel source label names.
// The relabel rules' own checks (actions, targets, expressions) belong to the scrape engine's rule builder.
Result<ScrapeConfig> ParseScrapeConfig(const YAML::Node& node, int line_offset = 0);

// Every entry of `discovery.prometheus.scrape_configs`, each as ParseScrapeConfig reads it (failures other than
// an empty entry get the context "discovery.prometheus.scrape_configs[<i>]"); then job names must be unique
// ("found multiple scrape configs with job name %q"); then every relative file name (credentials, TLS and header
// files, the failure log, file_sd patterns, the service-discovery entries' files) is joined to config_dir, the
// directory of the configuration file, unless that is empty.
Result<std::vector<ScrapeConfig>> ParseScrapeConfigs(std::span<const config::RawYAML> raw, std::string_view config_dir);

// Fills each job's interval and timeout in place: the default interval is defaults.scrape_interval when set, else
// 10 s, the default timeout defaults.scrape_timeout when set, else 10 s. A zero interval takes the default; a
// timeout above the interval fails with "scrape config %q is invalid: scrape timeout cannot be greater than scrape
// interval"; a zero timeout becomes the smaller of the interval and the default timeout. The first failure ends.
Result<void> CompleteScrapeConfigs(std::vector<ScrapeConfig>& configs,
                                   const config::ScrapeOptionsConfiguration& defaults);

// The job's static groups, with sources "0", "1", ... in the order written.
Result<std::vector<TargetGroup>> StaticTargetGroups(const ScrapeConfig& config);

// The configuration as YAML for display: secrets as "<secret>", proxy passwords masked; the service-discovery
// entries follow file_sd_configs, each key with its entries.
Result<std::string> ScrapeConfigYAML(const ScrapeConfig& config);

}  // namespace quorv::discovery::prometheus

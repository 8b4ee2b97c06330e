#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "core/config/scrape_config.h"
#include "scrape/relabel/config.h"
#include "scrape/scrape_config.h"

// Configured scrape options (`scrape.defaults`, the `options` of a `jobs` entry) in compiled form, and how they
// are laid over a job's scrape configuration.
namespace quorv::discovery {

inline constexpr std::chrono::seconds kDefaultScrapeInterval{10};
inline constexpr std::chrono::seconds kDefaultScrapeTimeout{10};

// The base of every scrape configuration the facade builds.
const scrape::ScrapeConfig& DefaultScrapeConfig();

struct JobConfig {
  config::ScrapeOptionsConfiguration options;
  std::vector<relabel::Config> relabel_configs;
  std::vector<relabel::Config> metric_relabel_configs;
  std::optional<std::string> proxy_url;  // parsed and checked; absent when not configured
};

// "cannot create relabel config: <cause>" for a bad rule, "could not parse proxy URL: <cause>" for a bad proxy.
Result<JobConfig> NewJobConfigFromOptions(const config::ScrapeOptionsConfiguration& options);

// Compiles the `jobs` section by name; "duplicate job config name: %s" for a name seen twice.
Result<std::map<std::string, JobConfig>> ProcessJobConfigs(const std::vector<config::JobConfiguration>& jobs);

// Lays the options that are set over cfg; cannot fail.
void ApplyScrapeOptions(const JobConfig& jc, scrape::ScrapeConfig& cfg);

}  // namespace quorv::discovery

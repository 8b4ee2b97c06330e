#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "core/config/scrape_config.h"
#include "core/instrument/options.h"
#include "discovery/job.h"
#include "discovery/job_config.h"
#include "scrape/appender.h"
#include "scrape/manager.h"

// The scraper facade: the one door through which discovered jobs reach a scrape manager.
namespace quorv::discovery {

inline constexpr size_t kTargetsUpdateChannelSize = 8;

// Produces jobs on every facade update. Jobs returned together with an error are still used.
class JobGenerator {
 public:
  virtual ~JobGenerator() = default;
  virtual std::pair<std::vector<Job>, Error> Generate() = 0;
};

class Scraper {
 public:
  virtual ~Scraper() = default;
  // Stops the manager and the facade's tasks. Safe to call more than once.
  virtual Error Close() = 0;
  // The job list of the last update that changed something, generated jobs included.
  virtual std::vector<Job> Jobs() = 0;
  virtual scrape::PrometheusManager& PrometheusManager() = 0;
  virtual Error SetJobGenerators(std::vector<std::shared_ptr<JobGenerator>> generators) = 0;
  virtual Error SetJobs(std::vector<Job> jobs, const std::vector<config::JobConfiguration>& job_configs) = 0;
};

// Builds the facade's manager around the facade's appender factory.
using ManagerConstructor =
    std::function<Result<std::unique_ptr<scrape::PrometheusManager>>(scrape::AppenderFactoryFn factory)>;

// A constructor of the engine's Manager from base, with the factory set.
ManagerConstructor NewPrometheusManager(scrape::ManagerOptions base);

// What the facade hands the factory for every appender it builds.
struct AppenderSettings {
  instrument::Options instrument_opts;     // the facade's, as ScrapeAppenderInstrumentOptions makes them
  uint64_t debug_sample_metric_every = 0;  // DebugSampleMetricEvery of the environment; 0: no debug sampling
};

// Builds the appender of one scrape loop; the delivery layer supplies it (metric client or remote-write client,
// encoder, pool and the loop's scrape interval are its business).
using AppenderFactory = std::function<std::shared_ptr<scrape::OptimizedAppender>(
    const AppenderSettings& settings, const scrape::Target& target, const scrape::ScrapeConfig& config)>;

// The variable that asks the appenders to log a share of the samples at Debug, and the period it gives: for a
// rate r above zero every (integer part of 1/r)-th sample of the process, so 0.01 gives 100 and a rate above 1 gives
// 0; an unset variable, a text that is not a number, and a rate of zero or below give 0, which turns it off.
inline constexpr const char* kDebugSampleMetricRateVariable = "LOGGING_DEBUG_SAMPLE_METRIC_RATE";
uint64_t DebugSampleMetricEvery(const char* rate);

// What the appenders of a facade built over opts log and count with: opts with the logger field and the scope tag
// "component": "scrape_appender", beside the tags the facade's scope carries already.
instrument::Options ScrapeAppenderInstrumentOptions(const instrument::Options& opts);

// The arguments of NewPrometheusScraper; each setter returns a changed copy.
struct ScraperOptions {
  AppenderFactory appender_factory;
  ManagerConstructor new_manager;
  std::map<std::string, std::string> default_labels;
  std::vector<config::JobConfiguration> job_configs;
  config::ScrapeOptionsConfiguration default_scrape_options;  // `scrape.defaults`
  std::optional<instrument::Options> instrument_options;
  bool enable_staleness_markers = false;  // kept only; the engine reads staleness from its configuration provider

  ScraperOptions WithAppenderFactory(AppenderFactory f) const;
  ScraperOptions WithPromManager(ManagerConstructor c) const;
  ScraperOptions WithDefaultLabels(std::map<std::string, std::string> l) const;
  ScraperOptions WithStaticJobConfigs(std::vector<config::JobConfiguration> j) const;
  ScraperOptions WithDefaultScrapeOptions(config::ScrapeOptionsConfiguration o) const;
  ScraperOptions WithInstrumentOptions(instrument::Options o) const;
  ScraperOptions WithEnableStalenessMarkers(bool v) const;

  // "requires appender factory", "requires new manager constructor", "requires instrument options".
  Result<void> Validate() const;
};

// What one job becomes.
struct ScrapeTask {
  std::string name;
  scrape::ScrapeConfig config;
  std::vector<Target> targets;
  std::map<std::string, std::string> default_labels;

  bool operator==(const ScrapeTask& o) const;
};

// The task of one job: the default scrape config, then scrape.defaults, the job's own options, its `jobs` entry,
// and the job's own relabel rules in front.
ScrapeTask NewScrape(const Job& job, const JobConfig& defaults, const std::map<std::string, JobConfig>& job_configs,
                     const std::map<std::string, std::string>& default_labels);

// One group, source = job name, one label set per target.
scrape::TargetGroup NewTargetSet(const ScrapeTask& task);

Result<std::unique_ptr<Scraper>> NewPrometheusScraper(ScraperOptions opts);

}  // namespace quorv::discovery

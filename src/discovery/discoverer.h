#pragma once

#include <absl/synchronization/mutex.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "core/config/scrape_config.h"
#include "core/instrument/options.h"
#include "discovery/prometheus/manager.h"
#include "discovery/prometheus/scrape_config.h"
#include "discovery/scraper.h"
#include "scrape/manager.h"

// Discovery from Prometheus `scrape_configs`: the configurations go to the scraper facade's manager as they are,
// and the target groups that the discovery manager finds go straight to that manager's intake.
namespace quorv::discovery {

struct DiscovererOptions {
  std::optional<instrument::Options> instrument_options;
  std::map<std::string, std::string> default_labels;
  std::vector<prometheus::ScrapeConfig> scrape_configs;       // as ParseScrapeConfigs gives them; Start hands them on
  Scraper* scraper = nullptr;                                 // not owned; must outlive the discoverer
  config::ScrapeOptionsConfiguration default_scrape_options;  // only the interval and timeout are read
  // Least time between two hand-overs of the discovery manager; zero gives its default of 5 s.
  std::chrono::nanoseconds update_interval{0};

  // "scrape configuration must be provided", "scraper must not be nil", "instrument options must not be nil",
  // then "%q is not a valid label name" / "%q is not a valid label value" for a default label.
  Result<void> Validate() const;
};

class Discoverer {
 public:
  // Validates the options and completes every scrape configuration (interval and timeout defaults); starts
  // nothing.
  static Result<std::unique_ptr<Discoverer>> New(DiscovererOptions options);
  ~Discoverer();
  Discoverer(const Discoverer&) = delete;
  Discoverer& operator=(const Discoverer&) = delete;

  // Applies the scrape configurations to the facade's manager and starts discovery and the manager's intake of
  // what it finds. A failure is returned at once; what was done is undone by Stop.
  Result<void> Start();
  // Stops discovery and the scrape manager and waits for both. Safe to call more than once.
  void Stop();

  const std::vector<scrape::ScrapeConfig>& ScrapeConfigs() const { return engine_configs_; }

 private:
  explicit Discoverer(DiscovererOptions options, std::vector<scrape::ScrapeConfig> engine_configs);
  void Consume(std::vector<prometheus::JobTargets> updates);

  DiscovererOptions opts_;
  std::vector<scrape::ScrapeConfig> engine_configs_;
  log::Logger logger_;
  scrape::PrometheusManager* scrape_mgr_ = nullptr;
  std::unique_ptr<prometheus::Manager> discovery_mgr_;
  // Unbuffered: the discovery manager's sender waits until the scrape manager took each state, so its own
  // pending slots do the coalescing.
  scrape::TargetSetsChannel ch_{0};
  std::thread runner_;
  absl::Mutex mu_;
  scrape::TargetSets current_ ABSL_GUARDED_BY(mu_);  // every job's latest groups
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

// The Prometheus form of the collector's `NewDiscoverer`.
inline Result<std::unique_ptr<Discoverer>> NewDiscoverer(DiscovererOptions options) {
  return Discoverer::New(std::move(options));
}

}  // namespace quorv::discovery

#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/errors/error.h"
#include "core/config/configuration.h"
#include "core/instrument/options.h"
#include "core/log/logger.h"
#include "discovery/discoverer.h"
#include "discovery/scraper.h"
#include "scrape/appender.h"
#include "scrape/config_provider.h"
#include "scrape/manager.h"
#include "scrape/tunnel.h"

// The start-up of discovery from `discovery.prometheus.scrape_configs`: its scraper facade and its discoverer,
// as one unit the server starts and stops.
namespace quorv::discovery {

// What the server may leave at its defaults.
struct PrometheusDiscoveryExtras {
  // Directory of the configuration file: relative file names in the scrape configs are joined to it.
  std::string configDir;
  // The collector's configuration provider; none builds one from the configuration, without extra labels.
  std::shared_ptr<const scrape::ConfigurationProvider> configProvider;
  scrape::TunnelProviderFactory tunnelProviders;
  // The extended instrument options; none uses the given ones.
  std::optional<instrument::Options> extendedOptions;
  scrape::ScrapeRuntimeOptions runtime;
  std::chrono::nanoseconds reloadInterval{std::chrono::seconds(5)};
  std::chrono::nanoseconds discoveryUpdateInterval{0};  // zero: the discovery manager's 5 s
};

class PrometheusDiscovery {
 public:
  // Builds the "prometheus_discovery" scraper facade (its scope tagged "scraper": "prometheus_discovery") and the
  // discoverer over the parsed scrape configs, and starts them. With `discovery.prometheus.enabled` false it
  // starts nothing and gives nullptr, warning when scrape configs are present. Errors: "failed to create scraper
  // for prometheus discovery", "failed to create Prometheus discoverer", "cannot start Prometheus discoverer",
  // each wrapping the cause.
  static Result<std::unique_ptr<PrometheusDiscovery>> Start(const config::Configuration& cfg,
                                                            std::map<std::string, std::string> default_labels,
                                                            scrape::AppenderFactoryFn appender_factory,
                                                            instrument::Options instrument_options, log::Logger logger,
                                                            PrometheusDiscoveryExtras extras = {});
  ~PrometheusDiscovery();
  PrometheusDiscovery(const PrometheusDiscovery&) = delete;
  PrometheusDiscovery& operator=(const PrometheusDiscovery&) = delete;

  // Stops discovery, the scrape manager and the facade, waiting for their tasks. Safe to call more than once.
  void Stop();

  // The facade's manager, for the debug pages' target viewer.
  scrape::PrometheusManager& TargetViewer() { return scraper_->PrometheusManager(); }
  Scraper& scraper() { return *scraper_; }

 private:
  PrometheusDiscovery() = default;

  std::unique_ptr<Scraper> scraper_;
  std::unique_ptr<Discoverer> discoverer_;
};

}  // namespace quorv::discovery

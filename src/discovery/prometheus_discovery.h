#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/discovery_config.h"
#include "core/config/scrape_config.h"
#include "core/instrument/options.h"
#include "core/log/logger.h"
#include "delivery/components/scrape_appenders.h"
#include "discovery/discoverer.h"
#include "discovery/scraper.h"
#include "scrape/appender.h"
#include "scrape/config_provider.h"
#include "scrape/manager.h"
#include "scrape/tunnel.h"

// The start-up of discovery from `discovery.prometheus.scrape_configs`: its scraper facade and its discoverer,
// as one unit the server starts and stops.
namespace quorv::discovery {

// The parts of the configuration that discovery reads.
struct PrometheusDiscoverySections {
  const config::PrometheusDiscoveryConfiguration& prometheus;  // `discovery.prometheus`
  const config::ScrapeConfiguration& scrape;                   // `scrape`
  const std::vector<config::JobConfiguration>& jobs;           // `jobs`
};

// What the server may leave at its defaults.
struct PrometheusDiscoveryExtras {
  // Directory of the configuration file: relative file names in the scrape configs are joined to it.
  std::string config_dir;
  // The collector's configuration provider; none builds one from the scrape section, without extra labels.
  std::shared_ptr<const scrape::ConfigurationProvider> config_provider;
  scrape::TunnelProviderFactory tunnel_providers;
  // The extended instrument options; none uses the given ones.
  std::optional<instrument::Options> extended_options;
  scrape::ScrapeRuntimeOptions runtime;
  std::chrono::nanoseconds reload_interval{std::chrono::seconds(5)};
  std::chrono::nanoseconds discovery_update_interval{0};  // zero: the discovery manager's 5 s
};

class PrometheusDiscovery final : public component::Component {
 public:
  // Builds the appenders of the facade's scrapes, counting into the scope of the given instrument options.
  using AppendersBuilder = std::function<Result<std::unique_ptr<delivery::components::ScrapeAppenders>>(
      const instrument::Options& instrument_opts)>;

  // Builds the "prometheus_discovery" scraper facade (its scope tagged "scraper": "prometheus_discovery") and the
  // discoverer over the parsed scrape configs, and starts them. With `discovery.prometheus.enabled` false it
  // starts nothing and gives nullptr, warning when scrape configs are present. Errors: "failed to create scraper
  // for prometheus discovery", "failed to create Prometheus discoverer", "cannot start Prometheus discoverer",
  // each wrapping the cause.
  static Result<std::unique_ptr<PrometheusDiscovery>> Start(const PrometheusDiscoverySections& sections,
                                                            std::map<std::string, std::string> default_labels,
                                                            AppenderFactory appender_factory,
                                                            instrument::Options instrument_options, log::Logger logger,
                                                            PrometheusDiscoveryExtras extras = {});

  // The start-up step: Start over the context's default labels, instrument options, configuration provider and
  // configuration directory, its scrapes written through the appenders that build_appenders gives (built only
  // when discovery is enabled, and stopped after the scrapes). Nothing to stop when discovery is disabled.
  static Result<component::ComponentPtr> StartComponent(const PrometheusDiscoverySections& sections,
                                                        const component::ServerContext& ctx,
                                                        const AppendersBuilder& build_appenders);

  ~PrometheusDiscovery() override;
  PrometheusDiscovery(const PrometheusDiscovery&) = delete;
  PrometheusDiscovery& operator=(const PrometheusDiscovery&) = delete;

  std::string_view Name() const override { return "prometheus discoverer"; }
  // Stops discovery, the scrape manager and the facade, waiting for their tasks, then flushes the appenders.
  // Safe to call more than once.
  Error Stop() override;

  // The facade's manager, for the debug pages' target viewer.
  scrape::PrometheusManager& TargetViewer() { return scraper_->PrometheusManager(); }
  Scraper& scraper() { return *scraper_; }

 private:
  PrometheusDiscovery() = default;

  std::unique_ptr<Scraper> scraper_;
  std::unique_ptr<Discoverer> discoverer_;
  std::unique_ptr<delivery::components::ScrapeAppenders> appenders_;
};

}  // namespace quorv::discovery

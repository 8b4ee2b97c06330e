#include "discovery/prometheus_discovery.h"

#include "discovery/prometheus/scrape_config.h"

namespace quorv::discovery {

Result<std::unique_ptr<PrometheusDiscovery>> PrometheusDiscovery::Start(
    const config::Configuration& cfg, std::map<std::string, std::string> default_labels,
    scrape::AppenderFactoryFn appender_factory, instrument::Options instrument_options, log::Logger logger,
    PrometheusDiscoveryExtras extras) {
  const auto& prom = cfg.discovery.prometheus;
  if (!prom.enabled) {
    if (!prom.scrape_configs.empty()) {
      logger.Warn("Prometheus native discovery is disabled, but found Prometheus scrape configs",
                  {log::Int("num_scrape_configs", static_cast<int64_t>(prom.scrape_configs.size()))});
    }
    return std::unique_ptr<PrometheusDiscovery>();
  }
  logger.Info("creating prometheus discoverer");

  const instrument::Options tagged = instrument_options.SetMetricsScope(
      instrument_options.MetricsScope().Tagged({{"scraper", "prometheus_discovery"}}));
  const instrument::Options extended =
      extras.extendedOptions ? extras.extendedOptions->SetMetricsScope(tagged.MetricsScope()) : tagged;

  scrape::ManagerOptions mo =
      scrape::ManagerOptions{}
          .WithInstrumentation(tagged, extended)
          .WithConfigProvider(extras.configProvider
                                  ? extras.configProvider
                                  : std::make_shared<config::DynamicConfigProvider>(cfg, labels::Labels{}))
          .WithTunnelProviders(extras.tunnelProviders)
          .WithScrapeTimestampTolerance(cfg.scrape.scrape_timestamp_tolerance)
          .WithRuntime(extras.runtime)
          .WithReloadInterval(extras.reloadInterval);

  std::unique_ptr<PrometheusDiscovery> out(new PrometheusDiscovery());
  auto scraper = NewPrometheusScraper(ScraperOptions{}
                                          .WithAppenderFactory(std::move(appender_factory))
                                          .WithPromManager(NewPrometheusManager(std::move(mo)))
                                          .WithDefaultLabels(default_labels)
                                          .WithStaticJobConfigs(cfg.jobs)
                                          .WithDefaultScrapeOptions(cfg.scrape.defaults)
                                          .WithInstrumentOptions(tagged)
                                          .WithEnableStalenessMarkers(cfg.scrape.enable_staleness_marker));
  if (!scraper) return Fail(errors::WithMessage(scraper.error(), "failed to create scraper for prometheus discovery"));
  out->scraper_ = std::move(*scraper);

  auto parsed = promsd::ParseScrapeConfigs(prom.scrape_configs, extras.configDir);
  if (!parsed) return Fail(errors::WithMessage(parsed.error(), "failed to create Prometheus discoverer"));
  DiscovererOptions dopts;
  dopts.instrumentOptions = instrument_options;
  dopts.defaultLabels = std::move(default_labels);
  dopts.scrapeConfigs = std::move(*parsed);
  dopts.scraper = out->scraper_.get();
  dopts.defaultScrapeOptions = cfg.scrape.defaults;
  dopts.updateInterval = extras.discoveryUpdateInterval;
  auto discoverer = NewDiscoverer(std::move(dopts));
  if (!discoverer) return Fail(errors::WithMessage(discoverer.error(), "failed to create Prometheus discoverer"));
  out->discoverer_ = std::move(*discoverer);
  if (Error err = out->discoverer_->Start()) {
    return Fail(errors::WithMessage(err, "cannot start Prometheus discoverer"));
  }
  return out;
}

PrometheusDiscovery::~PrometheusDiscovery() { Stop(); }

void PrometheusDiscovery::Stop() {
  if (discoverer_) discoverer_->Stop();
  if (scraper_) (void)scraper_->Close();  // Stop has no caller to hand the error to
}

}  // namespace quorv::discovery

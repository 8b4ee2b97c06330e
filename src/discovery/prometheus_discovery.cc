/*
 * Wires up Prometheus-style discovery: it builds a scraper facade over a scrape manager, then a
 * discoverer that feeds it, and starts the discoverer last. StartComponent wraps Start for the
 * server, supplying appenders that turn scraped samples into deliveries. The order matters in both
 * directions: the discoverer holds a plain pointer to the scraper, and scrapes write through the
 * appenders, so Stop goes from discoverer to scraper to appenders.
 */
#include "discovery/prometheus_discovery.h"

#include "core/config/dynamic_config_provider.h"
#include "discovery/prometheus/scrape_config.h"

namespace quorv::discovery {
namespace {

// The facade's options: the scope tagged "scraper": "prometheus_discovery".
instrument::Options ScraperInstrumentOptions(const instrument::Options& opts) {
  // The facade and the appenders' builder both take their scope from here, so their metrics share
  // the same tag.
  return opts.SetMetricsScope(opts.MetricsScope().Tagged({{"scraper", "prometheus_discovery"}}));
}

}  // namespace

Result<std::unique_ptr<PrometheusDiscovery>> PrometheusDiscovery::Start(
    const PrometheusDiscoverySections& sections, std::map<std::string, std::string> default_labels,
    AppenderFactory appender_factory, instrument::Options instrument_options, log::Logger logger,
    PrometheusDiscoveryExtras extras) {
  const auto& prom = sections.prometheus;
  if (!prom.enabled) {
    if (!prom.scrape_configs.empty()) {
      logger.Warn("Prometheus native discovery is disabled, but found Prometheus scrape configs",
                  {log::Int("num_scrape_configs", static_cast<int64_t>(prom.scrape_configs.size()))});
    }
    // Disabled is a success holding null, so a caller checks the result first and then the
    // pointer.
    return std::unique_ptr<PrometheusDiscovery>();
  }
  logger.Info("creating prometheus discoverer");

  const instrument::Options tagged = ScraperInstrumentOptions(instrument_options);
  // Extended options keep their other settings but take the tagged scope, so both sets report
  // under the same one.
  const instrument::Options extended =
      extras.extended_options ? extras.extended_options->SetMetricsScope(tagged.MetricsScope()) : tagged;

  // A provider from the caller wins; the fallback is built from the scrape section alone, with no
  // extra labels.
  std::shared_ptr<const scrape::ConfigurationProvider> provider = extras.config_provider;
  if (!provider) {
    provider = std::make_shared<config::DynamicConfigProvider>(sections.scrape, std::nullopt, labels::Labels{},
                                                               env::UserAgent());
  }
  scrape::ManagerOptions mo = scrape::ManagerOptions{}
                                  .WithInstrumentation(tagged, extended)
                                  .WithConfigProvider(std::move(provider))
                                  .WithTunnelProviders(extras.tunnel_providers)
                                  .WithScrapeTimestampTolerance(sections.scrape.scrape_timestamp_tolerance)
                                  .WithRuntime(extras.runtime)
                                  .WithReloadInterval(extras.reload_interval);

  // Created before its parts, so that an early return below destroys it and its destructor stops
  // whatever has been built. The constructor is private, which rules out make_unique.
  std::unique_ptr<PrometheusDiscovery> out(new PrometheusDiscovery());
  // default_labels is copied here because the discoverer's options take it by move further down.
  auto scraper = NewPrometheusScraper(ScraperOptions{}
                                          .WithAppenderFactory(std::move(appender_factory))
                                          .WithPromManager(NewPrometheusManager(std::move(mo)))
                                          .WithDefaultLabels(default_labels)
                                          .WithStaticJobConfigs(sections.jobs)
                                          .WithDefaultScrapeOptions(sections.scrape.defaults)
                                          .WithInstrumentOptions(tagged)
                                          .WithEnableStalenessMarkers(sections.scrape.enable_staleness_marker));
  if (!scraper) return Fail(errors::WithMessage(scraper.error(), "failed to create scraper for prometheus discovery"));
  out->scraper_ = std::move(*scraper);

  auto parsed = prometheus::ParseScrapeConfigs(prom.scrape_configs, extras.config_dir);
  if (!parsed) return Fail(errors::WithMessage(parsed.error(), "failed to create Prometheus discoverer"));
  DiscovererOptions dopts;
  // The discoverer gets the untagged options; the "scraper" tag belongs to the facade alone.
  dopts.instrument_options = instrument_options;
  dopts.default_labels = std::move(default_labels);
  dopts.scrape_configs = std::move(*parsed);
  // Not owned. The scraper is declared before the discoverer in the class, so it is also destroyed
  // after it.
  dopts.scraper = out->scraper_.get();
  dopts.default_scrape_options = sections.scrape.defaults;
  dopts.update_interval = extras.discovery_update_interval;
  auto discoverer = NewDiscoverer(std::move(dopts));
  if (!discoverer) return Fail(errors::WithMessage(discoverer.error(), "failed to create Prometheus discoverer"));
  out->discoverer_ = std::move(*discoverer);
  // On failure, out's destructor closes the scraper that is already in place.
  if (auto ok = out->discoverer_->Start(); !ok) {
    return Fail(errors::WithMessage(ok.error(), "cannot start Prometheus discoverer"));
  }
  return out;
}

Result<component::ComponentPtr> PrometheusDiscovery::StartComponent(const PrometheusDiscoverySections& sections,
                                                                    const component::ServerContext& ctx,
                                                                    const AppendersBuilder& build_appenders) {
  // Stays null when discovery is disabled, and the factory stays empty; Start returns before using
  // it.
  std::unique_ptr<delivery::components::ScrapeAppenders> appenders;
  AppenderFactory factory;
  if (sections.prometheus.enabled) {
    // The shared sends count where the facade's appenders do.
    auto built =
        build_appenders(ScrapeAppenderInstrumentOptions(ScraperInstrumentOptions(ctx.instrument.default_options)));
    if (!built) return Fail(built.error());
    appenders = std::move(*built);
    // Adapts the appenders' factory to the facade's signature: the target is ignored, and the
    // scrape interval comes from the scrape configuration of each call.
    factory = [make = appenders->AppenderFactory()](const AppenderSettings& s, const scrape::Target&,
                                                    const scrape::ScrapeConfig& sc) {
      return make(s.instrument_opts, s.debug_sample_metric_every, sc.scrape_interval);
    };
  }
  PrometheusDiscoveryExtras extras;
  extras.config_dir = ctx.config_dir;
  extras.extended_options = ctx.instrument.extended_options;
  // Report series carry the instance identity, and scrapes the collector's user agent.
  extras.config_provider = ctx.config_provider;
  auto pd = Start(sections, ctx.default_labels, std::move(factory), ctx.instrument.default_options, ctx.logger,
                  std::move(extras));
  if (!pd) {
    // Start has already torn down its scraper by the time it returns an error, so nothing writes
    // to the appenders any more. They are still owned here, not by a component, and have to be
    // stopped here.
    if (appenders) (void)appenders->Stop();
    return Fail(pd.error());
  }
  // Discovery is disabled: an empty component pointer, not an error.
  if (!*pd) return component::ComponentPtr();
  (*pd)->appenders_ = std::move(appenders);
  return component::ComponentPtr(std::move(*pd));
}

PrometheusDiscovery::~PrometheusDiscovery() { (void)Stop(); }

// Each part may be missing, since the destructor also runs on an object that Start gave up
// halfway. The pointers are not reset, so the destructor after an explicit Stop calls the parts
// again. Only the scraper's error is returned; the appenders' result is dropped.
Error PrometheusDiscovery::Stop() {
  // First, so that no new targets reach the scraper while it closes.
  if (discoverer_) discoverer_->Stop();
  Error err;
  if (scraper_) err = scraper_->Close();
  // Only now are the scrape loops gone: their last flushes are in the coalescer.
  if (appenders_) (void)appenders_->Stop();
  return err;
}

}  // namespace quorv::discovery

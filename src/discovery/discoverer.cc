#include "discovery/discoverer.h"

#include "discovery/engine_config.h"

namespace quorv::discovery {

Error DiscovererOptions::Validate() const {
  if (scrapeConfigs.empty()) return errors::New("scrape configuration must be provided");
  if (scraper == nullptr) return errors::New("scraper must not be nil");
  if (!instrumentOptions) return errors::New("instrument options must not be nil");
  if (auto r = promsd::ValidateDefaultLabels(defaultLabels); !r) return r.error();
  return {};
}

Result<std::unique_ptr<Discoverer>> Discoverer::New(DiscovererOptions options) {
  if (Error err = options.Validate()) return Fail(err);
  if (auto r = promsd::CompleteScrapeConfigs(options.scrapeConfigs, options.defaultScrapeOptions); !r) {
    return Fail(r.error());
  }
  std::vector<scrape::ScrapeConfig> engine;
  engine.reserve(options.scrapeConfigs.size());
  for (const auto& c : options.scrapeConfigs) {
    auto e = ToEngineScrapeConfig(c);
    if (!e) return Fail(errors::WithMessagef(e.error(), "scrape config \"{}\" is invalid", c.job_name));
    engine.push_back(std::move(*e));
  }
  return std::unique_ptr<Discoverer>(new Discoverer(std::move(options), std::move(engine)));
}

Discoverer::Discoverer(DiscovererOptions options, std::vector<scrape::ScrapeConfig> engine_configs)
    : opts_(std::move(options)), engineConfigs_(std::move(engine_configs)) {
  logger_ = opts_.instrumentOptions->Logger().With({log::String("component", "prometheusdiscovery")});
}

Discoverer::~Discoverer() { Stop(); }

Error Discoverer::Start() {
  promsd::ManagerOptions mo;
  mo.scrape_configs = opts_.scrapeConfigs;
  mo.consumer = [this](std::vector<promsd::JobTargets> updates) { consume(std::move(updates)); };
  mo.default_labels = opts_.defaultLabels;
  mo.logger = logger_;
  mo.scope = opts_.instrumentOptions->MetricsScope();
  mo.update_interval = opts_.updateInterval;
  auto mgr = promsd::Manager::New(std::move(mo));
  if (!mgr) return errors::WithMessage(mgr.error(), "could not create discovery manager");
  discoveryMgr_ = std::move(*mgr);

  scrape::PrometheusManager& scrape_mgr = opts_.scraper->PrometheusManager();
  scrape::PrometheusConfig cfg;
  cfg.scrape_configs = engineConfigs_;
  if (Error err = scrape_mgr.ApplyConfig(cfg)) return err;

  scrapeMgr_ = &scrape_mgr;
  runner_ = std::thread([this] {
    if (Error err = scrapeMgr_->Run(ch_)) {
      logger_.Warn("error running Prometheus scrape manager", {log::Err(err)});
    }
  });
  if (auto r = discoveryMgr_->Start(); !r) return errors::WithMessage(r.error(), "could not start discovery manager");
  return {};
}

void Discoverer::consume(std::vector<promsd::JobTargets> updates) {
  scrape::TargetSets sets;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // The engine replaces its target sets whole, so every hand-over carries every job.
    for (auto& u : updates) {
      auto& groups = current_[u.job];
      groups.clear();
      groups.reserve(u.groups.size());
      for (const auto& g : u.groups) groups.push_back(ToEngineTargetGroup(g));
    }
    sets = current_;
  }
  // Fails only once the channel is closed by Stop.
  ch_.Send(std::move(sets));
}

void Discoverer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Closing first frees a hand-over in progress, so the discovery manager's sender can end.
  ch_.Close();
  if (discoveryMgr_) discoveryMgr_->Stop();
  if (scrapeMgr_) scrapeMgr_->Stop();
  if (runner_.joinable()) runner_.join();
}

}  // namespace quorv::discovery

/*
 * Connects target discovery to the scrape manager. New() checks and completes the options and
 * converts the scrape configurations; Start() gives them to both managers and starts a thread
 * running the scrape manager's intake. From then on the discovery manager calls Consume(), which
 * merges its updates into current_ and sends the full state over ch_ to that thread. mu_ guards
 * current_ and stopped_, which Consume() shares with Stop().
 */
#include "discovery/discoverer.h"

#include "core/os/thread_name.h"
#include "discovery/engine_config.h"

namespace quorv::discovery {

// The first failing check decides the error, so with several mistakes only one is reported.
Result<void> DiscovererOptions::Validate() const {
  if (scrape_configs.empty()) return Fail(errors::New("scrape configuration must be provided"));
  if (scraper == nullptr) return Fail(errors::New("scraper must not be nil"));
  if (!instrument_options) return Fail(errors::New("instrument options must not be nil"));
  return prometheus::ValidateDefaultLabels(default_labels);
}

Result<std::unique_ptr<Discoverer>> Discoverer::New(DiscovererOptions options) {
  if (auto ok = options.Validate(); !ok) return Fail(ok.error());
  // Has to come before the conversion below, which copies the interval and timeout that are filled
  // in here.
  if (auto r = prometheus::CompleteScrapeConfigs(options.scrape_configs, options.default_scrape_options); !r) {
    return Fail(r.error());
  }
  std::vector<scrape::ScrapeConfig> engine;
  engine.reserve(options.scrape_configs.size());
  for (const auto& c : options.scrape_configs) {
    auto e = ToEngineScrapeConfig(c);
    if (!e) return Fail(errors::WithMessagef(e.error(), "scrape config \"{}\" is invalid", c.job_name));
    engine.push_back(std::move(*e));
  }
  return std::unique_ptr<Discoverer>(new Discoverer(std::move(options), std::move(engine)));
}

Discoverer::Discoverer(DiscovererOptions options, std::vector<scrape::ScrapeConfig> engine_configs)
    : opts_(std::move(options)), engine_configs_(std::move(engine_configs)) {
  logger_ = opts_.instrument_options->Logger().With({log::String("component", "prometheusdiscovery")});
}

Discoverer::~Discoverer() { Stop(); }

Result<void> Discoverer::Start() {
  prometheus::ManagerOptions mo;
  // The discovery manager keeps the configurations from here on; this copy would hold every static target group
  // a second time, for the life of the process.
  mo.scrape_configs = std::move(opts_.scrape_configs);
  mo.consumer = [this](std::vector<prometheus::JobTargets> updates) { Consume(std::move(updates)); };
  mo.default_labels = opts_.default_labels;
  mo.logger = logger_;
  mo.scope = opts_.instrument_options->MetricsScope();
  mo.update_interval = opts_.update_interval;
  auto mgr = prometheus::Manager::New(std::move(mo));
  if (!mgr) return Fail(errors::WithMessage(mgr.error(), "could not create discovery manager"));
  discovery_mgr_ = std::move(*mgr);

  scrape::PrometheusManager& scrape_mgr = opts_.scraper->PrometheusManager();
  scrape::PrometheusConfig cfg;
  cfg.scrape_configs = engine_configs_;
  if (Error err = scrape_mgr.ApplyConfig(cfg)) return Fail(err);

  // Set once the configuration was accepted, so after an earlier failure Stop() leaves the scrape
  // manager alone. The thread below reads it, so it must be set before that starts.
  scrape_mgr_ = &scrape_mgr;
  runner_ = std::thread([this] {
    os::SetThreadName("sd-scrape-run");
    if (Error err = scrape_mgr_->Run(ch_)) {
      logger_.Warn("error running Prometheus scrape manager", {log::Err(err)});
    }
  });
  // Started after the intake thread, as a hand-over waits in Send() until the scrape manager
  // receives it.
  if (auto r = discovery_mgr_->Start(); !r) {
    return Fail(errors::WithMessage(r.error(), "could not start discovery manager"));
  }
  return {};
}

void Discoverer::Consume(std::vector<prometheus::JobTargets> updates) {
  scrape::TargetSets sets;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) return;
    // The engine replaces its target sets whole, so every hand-over carries every job.
    for (auto& u : updates) {
      // An update replaces the groups of its own job, and jobs not in it keep theirs. After an
      // update for job a and a later one for job b, the second hand-over carries both.
      auto& groups = current_[u.job];
      groups.clear();
      groups.reserve(u.groups.size());
      for (const auto& g : u.groups) groups.push_back(ToEngineTargetGroup(g));
    }
    // Copied so that the send can happen outside the lock. Send() may block, and Stop() needs mu_
    // before it can close the channel that would free it.
    sets = current_;
  }
  // Fails only once the channel is closed by Stop.
  ch_.Send(std::move(sets));
}

void Discoverer::Stop() {
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Closing first frees a hand-over in progress, so the discovery manager's sender can end.
  ch_.Close();
  // Both managers may be unset here, when Start() failed early or was not called.
  if (discovery_mgr_) discovery_mgr_->Stop();
  if (scrape_mgr_) scrape_mgr_->Stop();
  if (runner_.joinable()) runner_.join();
}

}  // namespace quorv::discovery

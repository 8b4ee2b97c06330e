#include "discovery/scraper.h"

#include <chrono>

#include "base/labels/labels.h"

namespace quorv::discovery {

ScraperOptions ScraperOptions::WithAppenderFactory(scrape::AppenderFactoryFn f) const {
  auto o = *this;
  o.appenderFactory = std::move(f);
  return o;
}
ScraperOptions ScraperOptions::WithPromManager(ManagerConstructor c) const {
  auto o = *this;
  o.newManager = std::move(c);
  return o;
}
ScraperOptions ScraperOptions::WithDefaultLabels(std::map<std::string, std::string> l) const {
  auto o = *this;
  o.defaultLabels = std::move(l);
  return o;
}
ScraperOptions ScraperOptions::WithStaticJobConfigs(std::vector<config::JobConfiguration> j) const {
  auto o = *this;
  o.jobConfigs = std::move(j);
  return o;
}
ScraperOptions ScraperOptions::WithDefaultScrapeOptions(config::ScrapeOptionsConfiguration d) const {
  auto o = *this;
  o.defaultScrapeOptions = std::move(d);
  return o;
}
ScraperOptions ScraperOptions::WithInstrumentOptions(instrument::Options i) const {
  auto o = *this;
  o.instrumentOptions = std::move(i);
  return o;
}
ScraperOptions ScraperOptions::WithEnableStalenessMarkers(bool v) const {
  auto o = *this;
  o.enableStalenessMarkers = v;
  return o;
}

Error ScraperOptions::Validate() const {
  if (!appenderFactory) return errors::New("requires appender factory");
  if (!newManager) return errors::New("requires new manager constructor");
  if (!instrumentOptions) return errors::New("requires instrument options");
  return {};
}

ManagerConstructor NewPrometheusManager(scrape::ManagerOptions base) {
  return [base = std::move(base)](
             scrape::AppenderFactoryFn factory) -> Result<std::unique_ptr<scrape::PrometheusManager>> {
    auto m = scrape::Manager::New(base.WithAppenderFactory(std::move(factory)));
    if (!m) return Fail(m.error());
    return std::unique_ptr<scrape::PrometheusManager>(std::move(*m));
  };
}

namespace {

bool sameTarget(const Target& a, const Target& b) {
  return a.Port == b.Port && a.Address == b.Address && a.Namespace == b.Namespace && a.InstanceName == b.InstanceName &&
         a.SourceType == b.SourceType && a.MetaLabels.ToMutableMap() == b.MetaLabels.ToMutableMap();
}

void prependRules(std::vector<relabel::Config>& dst, const std::vector<relabel::Config>& own) {
  if (own.empty()) return;
  std::vector<relabel::Config> out = own;
  out.insert(out.end(), dst.begin(), dst.end());
  dst = std::move(out);
}

}  // namespace

bool scrapeTask::operator==(const scrapeTask& o) const {
  if (name != o.name || !(config == o.config) || defaultLabels != o.defaultLabels) return false;
  if (targets.size() != o.targets.size()) return false;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!sameTarget(targets[i], o.targets[i])) return false;
  }
  return true;
}

scrapeTask newScrape(const Job& job, const jobConfig& defaults, const std::map<std::string, jobConfig>& job_configs,
                     const std::map<std::string, std::string>& default_labels) {
  scrape::ScrapeConfig cfg = DefaultScrapeConfig();
  cfg.job_name = job.Name;
  applyScrapeOptions(defaults, cfg);

  const JobOptions& o = job.Options;
  if (!o.Path.empty()) cfg.metrics_path = o.Path;
  if (o.Params) cfg.params = *o.Params;
  if (!o.Scheme.empty()) cfg.scheme = o.Scheme;
  if (o.ScrapeInterval.count() > 0) cfg.scrape_interval = o.ScrapeInterval;
  if (o.ScrapeTimeout.count() > 0) cfg.scrape_timeout = o.ScrapeTimeout;
  if (o.HonorLabels) cfg.honor_labels = *o.HonorLabels;
  if (o.HonorTimestamps) cfg.honor_timestamps = *o.HonorTimestamps;
  if (o.EnableCompression) cfg.enable_compression = *o.EnableCompression;
  if (o.ScrapeClassicHistograms) cfg.always_scrape_classic_histograms = *o.ScrapeClassicHistograms;
  if (o.HTTPClientConfig) cfg.http_client_config = *o.HTTPClientConfig;

  if (auto it = job_configs.find(job.Name); it != job_configs.end()) applyScrapeOptions(it->second, cfg);

  prependRules(cfg.metric_relabel_configs, job.ProcessOptions.MetricRelabelConfigs);
  prependRules(cfg.relabel_configs, job.ProcessOptions.RelabelConfigs);
  return scrapeTask{
      .name = job.Name, .config = std::move(cfg), .targets = job.Targets, .defaultLabels = default_labels};
}

scrape::TargetGroup newTargetSet(const scrapeTask& task) {
  scrape::TargetGroup group;
  group.source = task.name;
  group.targets.reserve(task.targets.size());
  for (const Target& t : task.targets) {
    std::map<std::string, std::string> ls{
        {"job", task.name},
        {"__address__", t.Address},
        {"instance", t.InstanceName},
        {"__metrics_path__", task.config.metrics_path},
        {"__scheme__", task.config.scheme},
    };
    t.MetaLabels.ForEach([&](std::string_view k, const std::string& v) {
      ls.insert_or_assign(std::string(k), v);
      return true;
    });
    for (const auto& [name, value] : task.defaultLabels) {
      if (name.empty() || value.empty() || t.MetaLabels.Get(name) != nullptr) continue;
      ls.insert_or_assign(name, value);
    }
    group.targets.push_back(labels::Labels::FromMap(ls));
  }
  return group;
}

namespace {

// Manager constructors of all facades run one at a time.
std::mutex& newManagerMutex() {
  static std::mutex mu;
  return mu;
}

class scraper final : public Scraper {
 public:
  explicit scraper(ScraperOptions opts, jobConfig defaults, std::map<std::string, jobConfig> job_configs)
      : appenderFactory_(std::move(opts.appenderFactory)),
        enableStalenessMarkers_(opts.enableStalenessMarkers),
        targetsUpdateCh_(TargetsUpdateChannelSize),
        defaultJobConfig_(std::move(defaults)),
        defaultLabels_(std::move(opts.defaultLabels)),
        instrumentOpts_(*opts.instrumentOptions),
        jobConfigs_(std::move(job_configs)) {
    const auto scope = instrumentOpts_.MetricsScope().Tagged({{"component", "scraper"}});
    numJobsGauge_ = scope.Gauge("jobs");
    jobChangeCounter_ = scope.Counter("scrape_job_change_total");
    jobChangeNoOpCounter_ = scope.Counter("scrape_job_change_noop_total");
    numIncompatibleJobs_ = scope.Counter("scrape_jobs_incompatible_count");
    logger_ = instrumentOpts_.Logger().With({log::String("component", "scraper")});
  }

  ~scraper() override { (void)Close(); }  // a destructor has no caller to hand the error to

  Error Init(const ManagerConstructor& ctor) {
    {
      std::lock_guard lock(newManagerMutex());
      auto mgr = ctor([this](const scrape::Target& t, const scrape::ScrapeConfig& c) { return Appender(t, c); });
      if (!mgr) return mgr.error();
      scrapeMgr_ = std::move(*mgr);
    }
    reporter_ = std::thread([this] { report(); });
    runner_ = std::thread([this] { (void)scrapeMgr_->Run(targetsUpdateCh_); });
    return {};
  }

  Error Close() override {
    {
      std::lock_guard lock(closeMu_);
      if (closed_) return {};
      closed_ = true;
    }
    if (scrapeMgr_) scrapeMgr_->Stop();
    closeCv_.notify_all();
    if (runner_.joinable()) runner_.join();
    if (reporter_.joinable()) reporter_.join();
    return {};
  }

  std::vector<Job> Jobs() override {
    std::lock_guard lock(mu_);
    return lastUpdatedJobs_;
  }

  scrape::PrometheusManager& PrometheusManager() override { return *scrapeMgr_; }

  Error SetJobGenerators(std::vector<std::shared_ptr<JobGenerator>> generators) override {
    std::vector<Job> jobs;
    std::map<std::string, jobConfig> configs;
    {
      std::lock_guard lock(mu_);
      generators_ = std::move(generators);
      jobs = lastUpdatedJobs_;
      configs = jobConfigs_;
    }
    return setJobs(std::move(jobs), std::move(configs));
  }

  Error SetJobs(std::vector<Job> jobs, const std::vector<config::JobConfiguration>& job_configs) override {
    auto compiled = processJobConfigs(job_configs);
    if (!compiled) return compiled.error();
    return setJobs(std::move(jobs), std::move(*compiled));
  }

  std::shared_ptr<scrape::OptimizedAppender> Appender(const scrape::Target& t, const scrape::ScrapeConfig& c) {
    return appenderFactory_(t, c);
  }

 private:
  Error setJobs(std::vector<Job> jobs, std::map<std::string, jobConfig> configs) {
    std::vector<std::shared_ptr<JobGenerator>> generators;
    {
      std::lock_guard lock(mu_);
      generators = generators_;
    }
    for (const auto& g : generators) {
      auto [generated, err] = g->Generate();
      if (err) logger_.Warn("unable to generate jobs", {log::Err(err)});
      for (auto& j : generated) jobs.push_back(std::move(j));
    }

    std::lock_guard lock(mu_);
    struct CountOnExit {
      scraper* s;
      ~CountOnExit() { s->numJobs_.store(static_cast<int64_t>(s->scrapes_.size())); }
    } count_on_exit{this};

    jobConfigs_ = std::move(configs);
    std::map<std::string, scrapeTask> next;
    for (const Job& job : jobs) {
      scrapeTask task = newScrape(job, defaultJobConfig_, jobConfigs_, defaultLabels_);
      if (job.ProcessOptions.DebugLog && logger_.Enabled(log::Level::kDebug)) {
        logger_.Debug("scrape job config generated",
                      {log::String("name", job.Name), log::String("config", task.config.job_name),
                       log::Int("targets", static_cast<int64_t>(job.Targets.size()))});
      }
      next.insert_or_assign(job.Name, std::move(task));
    }

    jobChangeCounter_.Inc();
    if (next == scrapes_) {
      jobChangeNoOpCounter_.Inc();
      return {};
    }

    auto old = std::move(scrapes_);
    scrapes_ = std::move(next);
    if (Error err = scrapeMgr_->ApplyConfig(newConfig(scrapes_))) {
      return errors::WithMessage(err, "scrape apply config failed");
    }

    scrape::TargetSets sets;
    for (const auto& [name, task] : scrapes_) sets[name] = {newTargetSet(task)};
    if (!targetsUpdateCh_.TrySend(std::move(sets))) {
      scrapes_ = std::move(old);
      if (Error err = scrapeMgr_->ApplyConfig(newConfig(scrapes_))) {
        return errors::WithMessage(err, "scrape apply failed, then rollback failed");
      }
      return errors::New("scrape apply failed");
    }
    lastUpdatedJobs_ = std::move(jobs);
    return {};
  }

  static scrape::PrometheusConfig newConfig(const std::map<std::string, scrapeTask>& tasks) {
    scrape::PrometheusConfig cfg;
    cfg.scrape_configs.reserve(tasks.size());
    for (const auto& [name, task] : tasks) cfg.scrape_configs.push_back(task.config);
    return cfg;
  }

  void report() {
    std::unique_lock lock(closeMu_);
    for (;;) {
      if (closeCv_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_; })) return;
      numJobsGauge_.Update(static_cast<double>(numJobs_.load()));
    }
  }

  scrape::AppenderFactoryFn appenderFactory_;
  [[maybe_unused]] bool enableStalenessMarkers_;
  scrape::TargetSetsChannel targetsUpdateCh_;
  jobConfig defaultJobConfig_;
  std::map<std::string, std::string> defaultLabels_;
  instrument::Options instrumentOpts_;
  log::Logger logger_;
  instrument::scope::Gauge numJobsGauge_;
  instrument::scope::Counter jobChangeCounter_;
  instrument::scope::Counter jobChangeNoOpCounter_;
  instrument::scope::Counter numIncompatibleJobs_;

  std::mutex mu_;  // the scraper lock: held across the manager's ApplyConfig
  std::vector<Job> lastUpdatedJobs_;
  std::map<std::string, scrapeTask> scrapes_;
  std::map<std::string, jobConfig> jobConfigs_;
  std::vector<std::shared_ptr<JobGenerator>> generators_;
  std::atomic<int64_t> numJobs_{0};

  std::unique_ptr<scrape::PrometheusManager> scrapeMgr_;
  std::thread runner_;
  std::thread reporter_;
  std::mutex closeMu_;
  std::condition_variable closeCv_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Scraper>> NewPrometheusScraper(ScraperOptions opts) {
  if (Error err = opts.Validate()) return Fail(err);
  auto defaults = newJobConfigFromOptions(opts.defaultScrapeOptions);
  if (!defaults) return Fail(defaults.error());
  auto job_configs = processJobConfigs(opts.jobConfigs);
  if (!job_configs) return Fail(job_configs.error());
  ManagerConstructor ctor = opts.newManager;
  auto s = std::make_unique<scraper>(std::move(opts), std::move(*defaults), std::move(*job_configs));
  if (Error err = s->Init(ctor)) return Fail(err);
  return std::unique_ptr<Scraper>(std::move(s));
}

}  // namespace quorv::discovery

/*
 * Turns lists of discovered jobs into scrape configurations and target groups and feeds them to a
 * scrape manager. SetJobs and SetJobGenerators both end in ApplyJobs, which adds generated jobs,
 * builds one ScrapeTask per job name and compares the result with the tasks in force. On a change
 * the configuration goes to the manager first and the target groups follow through a bounded
 * channel, which the manager's Run receives on its own thread; if either step fails, the former
 * tasks are put back. Init has to succeed before updates are made, and NewPrometheusScraper sees
 * to that.
 */
#include "discovery/scraper.h"

#include <absl/synchronization/mutex.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/labels/labels.h"
#include "core/os/thread_name.h"

namespace quorv::discovery {

instrument::Options ScrapeAppenderInstrumentOptions(const instrument::Options& opts) {
  return opts.SetLogger(opts.Logger().With({log::String("component", "scrape_appender")}))
      .SetMetricsScope(opts.MetricsScope().Tagged({{"component", "scrape_appender"}}));
}

uint64_t DebugSampleMetricEvery(const char* rate) {
  if (rate == nullptr) return 0;
  std::string_view text(rate);
  // std::from_chars takes a minus sign but no plus, so one leading plus is cut off here.
  if (text.starts_with('+')) text.remove_prefix(1);
  double r = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), r);
  // The whole text must be a number: 0.25x stops before the x and gives 0. Writing !(r > 0) also
  // turns away NaN, which a test for r <= 0 would let through.
  if (ec != std::errc() || ptr != text.data() + text.size() || !(r > 0)) return 0;
  // A rate of 0.01 gives 100, 0.3 gives 3 from 3.33, and 3 gives 0 from 0.33, which means off.
  const double every = std::floor(1 / r);
  // A rate so small that its period passes the counter's range logs only the first sample of the process.
  if (every >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(every);
}

ScraperOptions ScraperOptions::WithAppenderFactory(AppenderFactory f) const {
  auto o = *this;
  o.appender_factory = std::move(f);
  return o;
}
ScraperOptions ScraperOptions::WithPromManager(ManagerConstructor c) const {
  auto o = *this;
  o.new_manager = std::move(c);
  return o;
}
ScraperOptions ScraperOptions::WithDefaultLabels(std::map<std::string, std::string> l) const {
  auto o = *this;
  o.default_labels = std::move(l);
  return o;
}
ScraperOptions ScraperOptions::WithStaticJobConfigs(std::vector<config::JobConfiguration> j) const {
  auto o = *this;
  o.job_configs = std::move(j);
  return o;
}
ScraperOptions ScraperOptions::WithDefaultScrapeOptions(config::ScrapeOptionsConfiguration d) const {
  auto o = *this;
  o.default_scrape_options = std::move(d);
  return o;
}
ScraperOptions ScraperOptions::WithInstrumentOptions(instrument::Options i) const {
  auto o = *this;
  o.instrument_options = std::move(i);
  return o;
}
ScraperOptions ScraperOptions::WithEnableStalenessMarkers(bool v) const {
  auto o = *this;
  o.enable_staleness_markers = v;
  return o;
}

Result<void> ScraperOptions::Validate() const {
  if (!appender_factory) return Fail(errors::New("requires appender factory"));
  if (!new_manager) return Fail(errors::New("requires new manager constructor"));
  if (!instrument_options) return Fail(errors::New("requires instrument options"));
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

// Meta labels are compared by content, so targets built separately can be equal. Standing last,
// this costlier comparison is skipped on any earlier mismatch.
bool SameTarget(const Target& a, const Target& b) {
  return a.port == b.port && a.address == b.address && a.namespace_name == b.namespace_name &&
         a.instance_name == b.instance_name && a.source_type == b.source_type &&
         a.meta_labels.ToMutableMap() == b.meta_labels.ToMutableMap();
}

// Puts own in front of the rules in dst, because relabel rules run in order: dst {entry} and own
// {own} give {own, entry}. An empty own leaves dst as it is.
void PrependRules(std::vector<relabel::Config>& dst, const std::vector<relabel::Config>& own) {
  if (own.empty()) return;
  std::vector<relabel::Config> out = own;
  out.insert(out.end(), dst.begin(), dst.end());
  dst = std::move(out);
}

}  // namespace

// ApplyJobsLocked relies on this to recognise an unchanged update. Targets are compared position
// by position, so the same targets in another order count as a change.
bool ScrapeTask::operator==(const ScrapeTask& o) const {
  if (name != o.name || !(config == o.config) || default_labels != o.default_labels) return false;
  if (targets.size() != o.targets.size()) return false;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!SameTarget(targets[i], o.targets[i])) return false;
  }
  return true;
}

// Later layers overwrite earlier ones. With path /own on the job and /from-jobs in the job_configs
// entry of the same name, the result is /from-jobs; without that entry it is /own.
ScrapeTask NewScrape(const Job& job, const JobConfig& defaults, const std::map<std::string, JobConfig>& job_configs,
                     const std::map<std::string, std::string>& default_labels) {
  scrape::ScrapeConfig cfg = DefaultScrapeConfig();
  cfg.job_name = job.name;
  ApplyScrapeOptions(defaults, cfg);

  const JobOptions& o = job.options;
  // An empty string, a duration of zero or less and an empty optional all mean unset and keep the
  // value from the defaults. The flags are optionals so that an explicit false can override a
  // true.
  if (!o.path.empty()) cfg.metrics_path = o.path;
  if (o.params) cfg.params = *o.params;
  if (!o.scheme.empty()) cfg.scheme = o.scheme;
  if (o.scrape_interval.count() > 0) cfg.scrape_interval = o.scrape_interval;
  if (o.scrape_timeout.count() > 0) cfg.scrape_timeout = o.scrape_timeout;
  if (o.honor_labels) cfg.honor_labels = *o.honor_labels;
  if (o.honor_timestamps) cfg.honor_timestamps = *o.honor_timestamps;
  if (o.enable_compression) cfg.enable_compression = *o.enable_compression;
  if (o.scrape_classic_histograms) cfg.always_scrape_classic_histograms = *o.scrape_classic_histograms;
  if (o.http_client_config) cfg.http_client_config = *o.http_client_config;

  if (auto it = job_configs.find(job.name); it != job_configs.end()) ApplyScrapeOptions(it->second, cfg);

  // Done after the layers above are applied, so the job's own rules end up ahead of whatever rules
  // those layers left in cfg.
  PrependRules(cfg.metric_relabel_configs, job.process_options.metric_relabel_configs);
  PrependRules(cfg.relabel_configs, job.process_options.relabel_configs);
  return ScrapeTask{
      .name = job.name, .config = std::move(cfg), .targets = job.targets, .default_labels = default_labels};
}

// Precedence rises from the five base labels over default labels to meta labels. A default label
// replaces a base label of its name, so a default instance of forced displaces pod-1, but it gives
// way to a meta label: a target with zone meta-zone keeps it against a default zone.
scrape::TargetGroup NewTargetSet(const ScrapeTask& task) {
  scrape::TargetGroup group;
  group.source = task.name;
  group.targets.reserve(task.targets.size());
  for (const Target& t : task.targets) {
    std::map<std::string, std::string> ls{
        {"job", task.name},
        {"__address__", t.address},
        {"instance", t.instance_name},
        {"__metrics_path__", task.config.metrics_path},
        {"__scheme__", task.config.scheme},
    };
    t.meta_labels.ForEach([&](std::string_view k, const std::string& v) {
      ls.insert_or_assign(std::string(k), v);
      return true;
    });
    for (const auto& [name, value] : task.default_labels) {
      // An empty value is skipped, since to Prometheus a label with an empty value is the same as
      // no label.
      if (name.empty() || value.empty() || t.meta_labels.Get(name) != nullptr) continue;
      ls.insert_or_assign(name, value);
    }
    group.targets.push_back(labels::Labels::FromMap(ls));
  }
  return group;
}

namespace {

// Manager constructors of all facades run one at a time.
absl::Mutex& ManagerConstructionMutex() {
  static absl::Mutex mu(absl::kConstInit);
  return mu;
}

// Owns the manager, the channel to it and two threads: runner_ sits in the manager's Run and
// reporter_ publishes the job gauge. The flag closed_ has a mutex of its own, so the reporter need
// not wait for an update that holds mu_.
class FacadeScraper final : public Scraper {
 public:
  // Expects instrument_options to be set, which Validate has checked. appender_settings_ is made
  // from instrument_opts_, so instrument_opts_ must stay declared ahead of it: members are
  // initialised in declaration order.
  explicit FacadeScraper(ScraperOptions opts, JobConfig defaults, std::map<std::string, JobConfig> job_configs)
      : appender_factory_(std::move(opts.appender_factory)),
        enable_staleness_markers_(opts.enable_staleness_markers),
        targets_update_ch_(kTargetsUpdateChannelSize),
        default_job_config_(std::move(defaults)),
        default_labels_(std::move(opts.default_labels)),
        instrument_opts_(*opts.instrument_options),
        appender_settings_{
            .instrument_opts = ScrapeAppenderInstrumentOptions(instrument_opts_),
            .debug_sample_metric_every = DebugSampleMetricEvery(std::getenv(kDebugSampleMetricRateVariable))},
        job_configs_(std::move(job_configs)) {
    const auto scope = instrument_opts_.MetricsScope().Tagged({{"component", "scraper"}});
    num_jobs_gauge_ = scope.Gauge("jobs");
    job_change_counter_ = scope.Counter("scrape_job_change_total");
    job_change_noop_counter_ = scope.Counter("scrape_job_change_noop_total");
    num_incompatible_jobs_ = scope.Counter("scrape_jobs_incompatible_count");
    logger_ = instrument_opts_.Logger().With({log::String("component", "scraper")});
  }

  ~FacadeScraper() override { (void)Close(); }  // a destructor has no caller to hand the error to

  // Kept out of the constructor because building the manager can fail. The factory passed on
  // captures this, so the object must stay at one address from here on. No thread starts until the
  // manager exists, so after a failure Close finds nothing to stop or join.
  Error Init(const ManagerConstructor& ctor) {
    {
      absl::MutexLock lock(&ManagerConstructionMutex());
      auto mgr = ctor([this](const scrape::Target& t, const scrape::ScrapeConfig& c) { return Appender(t, c); });
      if (!mgr) return mgr.error();
      scrape_mgr_ = std::move(*mgr);
    }
    reporter_ = std::thread([this] {
      os::SetThreadName("scraper-report");
      Report();
    });
    runner_ = std::thread([this] {
      os::SetThreadName("scraper-run");
      (void)scrape_mgr_->Run(targets_update_ch_);
    });
    return {};
  }

  // The first call does the work; a later one returns at once, even if the first is still joining.
  // close_mu_ is released before the joins because Report must retake it to leave its wait, so
  // joining with it held would deadlock.
  Error Close() override {
    {
      absl::MutexLock lock(&close_mu_);
      if (closed_) return {};
      closed_ = true;
    }
    // Stop goes before the join, which waits for Run to return.
    if (scrape_mgr_) scrape_mgr_->Stop();
    if (runner_.joinable()) runner_.join();
    if (reporter_.joinable()) reporter_.join();
    return {};
  }

  std::vector<Job> Jobs() override {
    absl::MutexLock lock(&mu_);
    return last_updated_jobs_;
  }

  scrape::PrometheusManager& PrometheusManager() override { return *scrape_mgr_; }

  // Takes effect at once by applying the last job list again with the new generators. mu_ is given
  // up first, as ApplyJobs locks it itself and absl::Mutex is not reentrant.
  Error SetJobGenerators(std::vector<std::shared_ptr<JobGenerator>> generators) override {
    std::vector<Job> jobs;
    std::map<std::string, JobConfig> configs;
    {
      absl::MutexLock lock(&mu_);
      generators_ = std::move(generators);
      jobs = last_updated_jobs_;
      configs = job_configs_;
    }
    return ApplyJobs(std::move(jobs), std::move(configs));
  }

  Error SetJobs(std::vector<Job> jobs, const std::vector<config::JobConfiguration>& job_configs) override {
    // Compiled before anything else, so a duplicate name is refused with the current jobs and
    // configs untouched.
    auto compiled = ProcessJobConfigs(job_configs);
    if (!compiled) return compiled.error();
    return ApplyJobs(std::move(jobs), std::move(*compiled));
  }

  // Reached through the factory that Init hands to the manager. It takes no lock: ApplyConfig runs
  // with mu_ held, so a manager that builds appenders there would deadlock if this needed mu_.
  std::shared_ptr<scrape::OptimizedAppender> Appender(const scrape::Target& t, const scrape::ScrapeConfig& c) {
    return appender_factory_(appender_settings_, t, c);
  }

 private:
  // Generators run on a copied list without mu_, so a slow one does not block Jobs. Their jobs are
  // appended after the given ones and therefore win when names clash. An error is only logged.
  Error ApplyJobs(std::vector<Job> jobs, std::map<std::string, JobConfig> configs) {
    std::vector<std::shared_ptr<JobGenerator>> generators;
    {
      absl::MutexLock lock(&mu_);
      generators = generators_;
    }
    for (const auto& g : generators) {
      auto [generated, err] = g->Generate();
      if (err) logger_.Warn("unable to generate jobs", {log::Err(err)});
      for (auto& j : generated) jobs.push_back(std::move(j));
    }

    absl::MutexLock lock(&mu_);
    Error err = ApplyJobsLocked(std::move(jobs), std::move(configs));
    num_jobs_.store(static_cast<int64_t>(scrapes_.size()));
    return err;
  }

  Error ApplyJobsLocked(std::vector<Job> jobs, std::map<std::string, JobConfig> configs)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    job_configs_ = std::move(configs);
    std::map<std::string, ScrapeTask> next;
    for (const Job& job : jobs) {
      ScrapeTask task = NewScrape(job, default_job_config_, job_configs_, default_labels_);
      if (job.process_options.debug_log && logger_.Enabled(log::Level::kDebug)) {
        logger_.Debug("scrape job config generated",
                      {log::String("name", job.name), log::String("config", task.config.job_name),
                       log::Int("targets", static_cast<int64_t>(job.targets.size()))});
      }
      // A later job replaces an earlier one of the same name: x at h:1 followed by x at h:2 leaves
      // one task with h:2.
      next.insert_or_assign(job.name, std::move(task));
    }

    job_change_counter_.Inc();
    if (next == scrapes_) {
      job_change_noop_counter_.Inc();
      return {};
    }

    auto old = std::move(scrapes_);
    scrapes_ = std::move(next);
    if (Error err = scrape_mgr_->ApplyConfig(PrometheusConfigOf(scrapes_))) {
      // No target groups went out: the same jobs offered again must be applied again, not taken as unchanged.
      scrapes_ = std::move(old);
      return errors::WithMessage(err, "scrape apply config failed");
    }

    scrape::TargetSets sets;
    for (const auto& [name, task] : scrapes_) sets[name] = {NewTargetSet(task)};
    // Does not wait, because mu_ is held and a manager that stopped reading would block the other
    // callers. With room for 8 updates, the ninth is refused if none has been read.
    if (!targets_update_ch_.TrySend(std::move(sets))) {
      scrapes_ = std::move(old);
      // The manager has already taken the new configuration, so the old one must be applied over
      // it.
      if (Error err = scrape_mgr_->ApplyConfig(PrometheusConfigOf(scrapes_))) {
        return errors::WithMessage(err, "scrape apply failed, then rollback failed");
      }
      return errors::New("scrape apply failed");
    }
    // Reached only when both steps went through, so Jobs keeps the last list that did.
    last_updated_jobs_ = std::move(jobs);
    return {};
  }

  static scrape::PrometheusConfig PrometheusConfigOf(const std::map<std::string, ScrapeTask>& tasks) {
    scrape::PrometheusConfig cfg;
    cfg.scrape_configs.reserve(tasks.size());
    for (const auto& [name, task] : tasks) cfg.scrape_configs.push_back(task.config);
    return cfg;
  }

  void Report() {
    absl::MutexLock lock(&close_mu_);
    // The wait releases close_mu_, so Close can set closed_, and that ends the wait at once
    // instead of after the ten seconds. Each timeout publishes the gauge, the first one ten
    // seconds after the start.
    while (!close_mu_.AwaitWithTimeout(absl::Condition(&closed_), absl::Seconds(10))) {
      num_jobs_gauge_.Update(static_cast<double>(num_jobs_.load()));
    }
  }

  AppenderFactory appender_factory_;
  [[maybe_unused]] bool enable_staleness_markers_;
  scrape::TargetSetsChannel targets_update_ch_;
  JobConfig default_job_config_;
  std::map<std::string, std::string> default_labels_;
  instrument::Options instrument_opts_;
  const AppenderSettings appender_settings_;  // made once: every appender counts into the same tagged scope
  log::Logger logger_;
  instrument::scope::Gauge num_jobs_gauge_;
  instrument::scope::Counter job_change_counter_;
  instrument::scope::Counter job_change_noop_counter_;
  instrument::scope::Counter num_incompatible_jobs_;

  absl::Mutex mu_;  // the scraper lock: held across the manager's ApplyConfig
  std::vector<Job> last_updated_jobs_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, ScrapeTask> scrapes_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, JobConfig> job_configs_ ABSL_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<JobGenerator>> generators_ ABSL_GUARDED_BY(mu_);
  // Atomic so that Report can read it without mu_, which an update may hold for long.
  std::atomic<int64_t> num_jobs_{0};

  // Declared after the channel and the factory it works with, so it is destroyed before them.
  std::unique_ptr<scrape::PrometheusManager> scrape_mgr_;
  std::thread runner_;
  std::thread reporter_;
  absl::Mutex close_mu_;
  bool closed_ ABSL_GUARDED_BY(close_mu_) = false;
};

}  // namespace

Result<std::unique_ptr<Scraper>> NewPrometheusScraper(ScraperOptions opts) {
  if (auto ok = opts.Validate(); !ok) return Fail(ok.error());
  auto defaults = NewJobConfigFromOptions(opts.default_scrape_options);
  if (!defaults) return Fail(defaults.error());
  auto job_configs = ProcessJobConfigs(opts.job_configs);
  if (!job_configs) return Fail(job_configs.error());
  // Copied out because opts is moved into the facade on the next line.
  ManagerConstructor ctor = opts.new_manager;
  auto s = std::make_unique<FacadeScraper>(std::move(opts), std::move(*defaults), std::move(*job_configs));
  if (Error err = s->Init(ctor)) return Fail(err);
  return std::unique_ptr<Scraper>(std::move(s));
}

}  // namespace quorv::discovery

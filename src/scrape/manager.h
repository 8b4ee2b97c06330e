#pragma once

#include <absl/synchronization/mutex.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/instrument/options.h"
#include "core/os/channel.h"
#include "scrape/appender.h"
#include "scrape/config_provider.h"
#include "scrape/pool.h"
#include "scrape/runtime.h"
#include "scrape/scrape_config.h"
#include "scrape/scrape_metrics.h"
#include "scrape/staleness.h"
#include "scrape/target.h"
#include "scrape/tunnel.h"

// The scrape engine's entry point: one pool per job, synced with the target sets discovery sends.
namespace quorv::scrape {

// Job name -> its target groups.
using TargetSets = std::map<std::string, std::vector<TargetGroup>>;
using TargetSetsChannel = os::Channel<TargetSets>;

class ManagerOptions {
 public:
  ManagerOptions WithInstrumentation(instrument::Options default_opts, instrument::Options extended_opts) const;
  ManagerOptions WithAppenderFactory(AppenderFactoryFn f) const;
  ManagerOptions WithConfigProvider(std::shared_ptr<const ConfigurationProvider> p) const;
  ManagerOptions WithTunnelProviders(TunnelProviderFactory f) const;
  ManagerOptions WithScrapeTimestampTolerance(std::chrono::nanoseconds d) const;
  // The engine's threads, fetch runtime and body limit.
  ManagerOptions WithRuntime(ScrapeRuntimeOptions r) const;
  // How often pools are synced at most; 5 s unless a test shortens it.
  ManagerOptions WithReloadInterval(std::chrono::nanoseconds d) const;
  // How long Stop lets the loops' last sends finish before it cancels them; 3 s.
  ManagerOptions WithStopDrainTimeout(std::chrono::nanoseconds d) const;

  // Every missing required member, in one error.
  Result<void> Validate() const;

  std::optional<instrument::Options> default_instruments;
  std::optional<instrument::Options> extended_instruments;
  AppenderFactoryFn appender_factory;
  std::shared_ptr<const ConfigurationProvider> config_provider;
  TunnelProviderFactory tunnel_providers;
  std::chrono::nanoseconds scrape_timestamp_tolerance{0};
  ScrapeRuntimeOptions runtime;
  std::chrono::nanoseconds reload_interval{std::chrono::seconds(5)};
  std::chrono::nanoseconds stop_drain_timeout{std::chrono::seconds(3)};
};

class PrometheusManager {
 public:
  virtual ~PrometheusManager() = default;
  virtual Error ApplyConfig(const PrometheusConfig& cfg) = 0;
  // Takes target sets from ch until the manager stops; returns no error.
  virtual Error Run(TargetSetsChannel& ch) = 0;
  virtual std::map<std::string, std::shared_ptr<const ScrapeConfig>> ScrapeConfigs() = 0;
  virtual void Stop() = 0;
  virtual std::map<std::string, std::vector<std::shared_ptr<Target>>> TargetsActive() = 0;
};

class Manager final : public PrometheusManager {
 public:
  static Result<std::unique_ptr<Manager>> New(ManagerOptions options);
  ~Manager() override;

  Error ApplyConfig(const PrometheusConfig& cfg) override;
  Error Run(TargetSetsChannel& ch) override;
  std::map<std::string, std::shared_ptr<const ScrapeConfig>> ScrapeConfigs() override;
  void Stop() override;
  std::map<std::string, std::vector<std::shared_ptr<Target>>> TargetsActive() override;

  uint64_t JitterSeed() const;
  StalenessProcessor& Staleness() { return *staleness_processor_; }

 private:
  explicit Manager(ManagerOptions options);
  void Reloader();
  void Reload();
  Error SetJitterSeed(const labels::Labels& external_labels) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mtx_scrape_);

  ManagerOptions opts_;
  log::Logger logger_;
  log::Logger unsampled_logger_;
  std::unique_ptr<ScrapeRuntime> runtime_;
  std::shared_ptr<ScrapeMetrics> metrics_;
  std::unique_ptr<StalenessProcessor> staleness_processor_;

  mutable absl::Mutex mtx_scrape_;
  uint64_t jitter_seed_ ABSL_GUARDED_BY(mtx_scrape_) = 0;
  std::map<std::string, std::shared_ptr<const ScrapeConfig>> scrape_configs_ ABSL_GUARDED_BY(mtx_scrape_);
  std::map<std::string, std::shared_ptr<Pool>> scrape_pools_ ABSL_GUARDED_BY(mtx_scrape_);
  std::optional<TargetSets> target_sets_ ABSL_GUARDED_BY(mtx_scrape_);

  // The signal queue of one slot and the shutdown, with the ticker's state.
  absl::Mutex sig_mu_;
  absl::CondVar sig_cv_;
  bool trigger_reload_ ABSL_GUARDED_BY(sig_mu_) = false;
  bool grace_shut_ ABSL_GUARDED_BY(sig_mu_) = false;
  // The channels that the Runs in progress wait on: the scraper facade and the discoverer each run the manager on
  // a queue of their own.
  std::vector<TargetSetsChannel*> run_chs_ ABSL_GUARDED_BY(sig_mu_);
  std::chrono::steady_clock::time_point next_tick_ ABSL_GUARDED_BY(sig_mu_);
  bool stopped_ ABSL_GUARDED_BY(sig_mu_) = false;
};

// The host's fully qualified name, as reverse lookups of its addresses give it; the plain host name otherwise.
Result<std::string> GetFqdn();

}  // namespace quorv::scrape

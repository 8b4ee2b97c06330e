#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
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
  Error Validate() const;

  std::optional<instrument::Options> defaultInstruments;
  std::optional<instrument::Options> extendedInstruments;
  AppenderFactoryFn appenderFactory;
  std::shared_ptr<const ConfigurationProvider> configProvider;
  TunnelProviderFactory tunnelProviders;
  std::chrono::nanoseconds scrapeTimestampTolerance{0};
  ScrapeRuntimeOptions runtime;
  std::chrono::nanoseconds reloadInterval{std::chrono::seconds(5)};
  std::chrono::nanoseconds stopDrainTimeout{std::chrono::seconds(3)};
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

  uint64_t jitterSeed() const;
  StalenessProcessor& stalenessProcessor() { return *stalenessProcessor_; }

 private:
  explicit Manager(ManagerOptions options);
  void reloader();
  void reload();
  Error setJitterSeed(const labels::Labels& external_labels);

  ManagerOptions opts_;
  log::Logger logger_;
  log::Logger unsampledLogger_;
  std::unique_ptr<ScrapeRuntime> runtime_;
  std::shared_ptr<ScrapeMetrics> metrics_;
  std::unique_ptr<StalenessProcessor> stalenessProcessor_;

  std::mutex mtxScrape_;
  uint64_t jitterSeed_ = 0;
  std::map<std::string, std::shared_ptr<const ScrapeConfig>> scrapeConfigs_;
  std::map<std::string, std::shared_ptr<Pool>> scrapePools_;
  std::optional<TargetSets> targetSets_;

  // The signal queue of one slot and the shutdown, with the ticker's state.
  std::mutex sig_mu_;
  std::condition_variable sig_cv_;
  bool triggerReload_ = false;
  bool graceShut_ = false;
  std::chrono::steady_clock::time_point nextTick_;
  bool stopped_ = false;
};

// The host's fully qualified name, as reverse lookups of its addresses give it; the plain host name otherwise.
Result<std::string> getFqdn();

}  // namespace quorv::scrape

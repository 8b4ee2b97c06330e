#pragma once

#include <absl/synchronization/mutex.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "core/context.h"
#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "discovery/prometheus/file_discovery.h"
#include "discovery/prometheus/scrape_config.h"
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/target_group.h"

namespace quorv::discovery::prometheus {

// The current target groups of one job: everything its providers found, default labels added. A job whose
// providers found nothing has an empty list, which tells the consumer to drop its targets.
struct JobTargets {
  std::string job;
  std::vector<TargetGroup> groups;

  bool operator==(const JobTargets&) const = default;
};

// Receives the jobs whose targets changed since its last call, each job at most once, in job-name order.
using TargetsConsumer = std::function<void(std::vector<JobTargets> updates)>;

inline constexpr std::chrono::seconds kDefaultUpdateInterval{5};
// What the discovery mechanisms that speak as Prometheus send as their User-Agent.
inline constexpr std::string_view kPrometheusUserAgent = "Prometheus/2.45.6";

// "%q is not a valid label name" for a name outside the classic rule, "%q is not a valid label value" for a value
// that is not UTF-8.
Result<void> ValidateDefaultLabels(const std::map<std::string, std::string>& default_labels);

// Adds to every group each default label whose name and value are both non-empty and which the group lacks; a
// label the group already has keeps its value.
void AddDefaultLabels(std::vector<TargetGroup>& groups, const std::map<std::string, std::string>& default_labels);

struct ManagerOptions {
  std::vector<ScrapeConfig> scrape_configs;  // as ParseScrapeConfigs gives them
  TargetsConsumer consumer;
  std::map<std::string, std::string> default_labels;
  log::Logger logger;              // none: no logging
  instrument::scope::Scope scope;  // none: no metrics
  // The least time between two calls of the consumer; zero gives 5 s.
  std::chrono::nanoseconds update_interval{0};
  // The libcurl client the discovery mechanisms' requests run on; none: the manager makes one when a job uses a
  // mechanism.
  std::shared_ptr<http::Client> http_client;
  std::string user_agent{kPrometheusUserAgent};  // of the mechanisms that send Prometheus's own

  // "consumer must not be nil"; "update interval must not be negative"; then ValidateDefaultLabels.
  Result<void> Validate() const;
  std::chrono::nanoseconds UpdateIntervalOrDefault() const;
};

// Runs the target providers of every job (the static groups, one file provider per `file_sd_configs` entry, and
// one discoverer per distinct service-discovery entry across all jobs) and hands the consumer the complete,
// current groups of each job that changed.
//
// Threads: the discovery loop, which waits on the file watches and the refresh timers; one thread per
// discoverer, named after its provider ("http/0"), whose findings go to every job that uses the entry; and the
// sender, which calls the consumer. Per job and provider the latest group of each source is kept; a group
// without targets removes its source, and a job left with no groups is sent as an empty list. Between the
// providers and the sender sits one pending slot per job: a job that changes again before the consumer took its
// last state gets the slot replaced, so a slow consumer makes updates coalesce and never stalls discovery, and
// what is held stays bounded by one state per job. The first call comes as soon as the static and file providers
// have been read once (every job, even one without targets); after each call the sender waits the update
// interval before the next.
//
// A discoverer that cannot be built is logged ("Cannot create service discovery") and counted in
// "prometheus_sd_failed_configs"; its jobs run without it.
class Manager {
 public:
  static Result<std::unique_ptr<Manager>> New(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the threads; fails when the wake-up descriptor cannot be made, or when already started or stopped.
  Result<void> Start();
  // Cancels the discoverers, stops every thread and waits for them; pending updates are dropped. Safe to call more
  // than once.
  void Stop();

  // The last state published for every job (for the debug pages). Built from the jobs' own groups when asked for:
  // a kept copy would hold every target's labels once more.
  std::map<std::string, std::vector<TargetGroup>> Targets() const;

 private:
  struct Provider {
    size_t job = 0;
    size_t slot = 0;  // position among the job's providers
    std::unique_ptr<FileDiscovery> file;
    std::chrono::steady_clock::time_point next_refresh;
  };
  // One discoverer, shared by every job whose entries equal its configuration.
  struct SDProvider {
    std::string name;  // "<mechanism>/<n>"
    std::shared_ptr<const sd::SDConfig> config;
    std::vector<std::pair<size_t, size_t>> users;  // (job, slot)
    std::unique_ptr<sd::Discoverer> discoverer;
    std::thread thread;
  };
  struct JobState {
    std::string name;
    std::vector<std::map<std::string, TargetGroup>> slots;  // per provider, groups by source
    bool dirty = true;
    bool published = false;  // its groups have gone out at least once
    instrument::scope::Gauge discovered_targets;
  };

  explicit Manager(ManagerOptions options);
  // Builds the discoverers of every job's service-discovery entries, one per distinct entry.
  void AddDiscoverers() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mu_);
  void Apply(size_t job, size_t slot, std::vector<TargetGroup> groups) ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mu_);
  void MarkDirty(size_t job) ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mu_);
  void Publish() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mu_);
  // The job's groups as they go out: every slot's, with the default labels.
  std::vector<TargetGroup> JobGroups(const JobState& job) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mu_);
  // What a discoverer sent, on its own thread.
  void OnGroups(size_t provider, std::vector<TargetGroup> groups);
  void Loop();
  void Send();
  bool HasPendingOrStopping() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopping_ || !pending_.empty(); }

  ManagerOptions options_;
  log::Logger logger_;
  instrument::scope::Counter sent_counter_;
  instrument::scope::Counter coalesced_counter_;
  instrument::scope::Gauge failed_configs_;
  instrument::scope::Counter received_updates_;
  instrument::scope::Counter updates_delayed_;
  instrument::scope::Counter updates_;

  // The state of every job, written by the discovery loop and the discoverers' threads.
  mutable absl::Mutex state_mu_ ABSL_ACQUIRED_BEFORE(mu_);
  std::vector<JobState> jobs_ ABSL_GUARDED_BY(state_mu_);
  std::vector<size_t> dirty_ ABSL_GUARDED_BY(state_mu_);  // the jobs whose dirty flag is set, each once
  // Owned by the discovery loop.
  std::vector<Provider> providers_;
  // Fixed once built; each thread only runs its own discoverer.
  std::vector<SDProvider> sd_providers_;
  core::Context sd_ctx_;  // the discoverers run under children of it; cancelled by Stop

  int wake_fd_ = -1;  // eventfd: the loop's stop signal
  std::thread loop_;
  std::thread sender_;

  mutable absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::map<std::string, std::vector<TargetGroup>> pending_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::discovery::prometheus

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
#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "discovery/prometheus/file_discovery.h"
#include "discovery/prometheus/scrape_config.h"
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

  // "consumer must not be nil"; "update interval must not be negative"; then ValidateDefaultLabels.
  Result<void> Validate() const;
  std::chrono::nanoseconds UpdateIntervalOrDefault() const;
};

// Runs the target providers of every job (the static groups, and one file provider per `file_sd_configs` entry)
// and hands the consumer the complete, current groups of each job that changed.
//
// Two threads: the discovery loop, which waits on the file watches and the refresh timers, applies what the
// providers find and keeps the state of every job; and the sender, which calls the consumer. Between them sits
// one pending slot per job: a job that changes again before the consumer took its last state gets the slot
// replaced, so a slow consumer makes updates coalesce and never stalls discovery, and what is held stays bounded
// by one state per job. The first call comes as soon as the providers have been read once (every job, even one
// without targets); after each call the sender waits the update interval before the next.
class Manager {
 public:
  static Result<std::unique_ptr<Manager>> New(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts both threads; fails when the wake-up descriptor cannot be made, or when already started or stopped.
  Result<void> Start();
  // Stops both threads and waits for them; pending updates are dropped. Safe to call more than once.
  void Stop();

  // The last state published for every job (for the debug pages).
  std::map<std::string, std::vector<TargetGroup>> Targets() const;

 private:
  struct Provider {
    size_t job = 0;
    size_t slot = 0;  // position among the job's providers
    std::unique_ptr<FileDiscovery> file;
    std::chrono::steady_clock::time_point next_refresh;
  };
  struct JobState {
    std::string name;
    std::vector<std::map<std::string, TargetGroup>> slots;  // per provider, groups by source
    bool dirty = true;
  };

  explicit Manager(ManagerOptions options);
  void Apply(size_t job, size_t slot, std::vector<TargetGroup> groups);
  void Publish();
  void Loop();
  void Send();
  bool HasPendingOrStopping() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopping_ || !pending_.empty(); }

  ManagerOptions options_;
  log::Logger logger_;
  instrument::scope::Counter sent_counter_;
  instrument::scope::Counter coalesced_counter_;

  // Owned by the discovery loop.
  std::vector<JobState> jobs_;
  std::vector<Provider> providers_;

  int wake_fd_ = -1;  // eventfd: the loop's stop signal
  std::thread loop_;
  std::thread sender_;

  mutable absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::map<std::string, std::vector<TargetGroup>> pending_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<TargetGroup>> published_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::discovery::prometheus

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "discovery/prometheus/scrape_config.h"
#include "discovery/prometheus/target_group.h"

namespace quorv::discovery::prometheus {

// The provider of one `file_sd_configs` entry: reads the JSON and YAML files its patterns match into target
// groups and watches their directories for changes. It does no waiting of its own: the discovery manager's loop
// polls WatchFd, calls DrainEvents when it is readable and Refresh when that asks for one or the refresh interval
// has passed. Not thread-safe: one loop drives it.
class FileDiscovery {
 public:
  // Largest file read; a bigger one counts as a read error, so a runaway file cannot exhaust memory.
  static constexpr size_t kMaxFileBytes = 64 << 20;

  // config as validated, its patterns already joined to the configuration's directory.
  FileDiscovery(FileSDConfig config, log::Logger logger, instrument::scope::Scope scope = {});
  ~FileDiscovery();
  FileDiscovery(const FileDiscovery&) = delete;
  FileDiscovery& operator=(const FileDiscovery&) = delete;

  // Opens the change watch (inotify). Where that fails (logged), only the periodic refresh finds changes.
  void OpenWatch();
  // The descriptor that becomes readable on a change, or -1 without a watch.
  int WatchFd() const { return inotify_fd_; }
  // Reads the pending change events without blocking; true when any calls for a refresh (all but pure attribute
  // changes, which are not watched).
  bool DrainEvents();

  // Reads every file that the patterns match now and returns the groups to apply: all groups of each file read
  // (source "<file>:<index>", label "__meta_filepath" = the file), and an empty group for each source that a
  // vanished or shortened file no longer fills. A file that cannot be read or parsed is logged ("Error reading
  // file") and counted, and keeps its previous groups. Re-adds the directory watches, so directories created
  // since are watched from now on.
  std::vector<TargetGroup> Refresh();

  std::chrono::nanoseconds RefreshInterval() const { return config_.refresh_interval.get(); }
  // Makes the metrics of file discovery on scope, so that they show from start-up.
  static void RegisterMetrics(const instrument::scope::Scope& scope);
  uint64_t ReadErrors() const { return read_errors_; }

 private:
  std::vector<std::string> ListFiles();
  Result<std::vector<TargetGroup>> ReadFile(const std::string& path);
  void WatchDirectories();

  FileSDConfig config_;
  log::Logger logger_;
  instrument::scope::Counter read_errors_counter_;
  instrument::scope::Counter watcher_errors_counter_;
  instrument::scope::Timer scan_duration_;
  uint64_t read_errors_ = 0;
  int inotify_fd_ = -1;
  std::map<std::string, size_t> last_refresh_;  // file name to the number of groups it filled
  std::set<std::string> unwatched_dirs_;        // directories whose watch failed, logged once until it works
};

}  // namespace quorv::discovery::prometheus

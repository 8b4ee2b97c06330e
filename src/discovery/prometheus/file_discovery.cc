/*
 * Turns the files matched by glob patterns into target groups and uses inotify to tell when to
 * look again. A refresh lists the files, parses each by its extension, and compares the number of
 * groups per file with the previous refresh, kept in last_refresh_, to emit empty groups for
 * sources that are gone. Change events carry no detail into that work: draining them only yields a
 * yes or no, and the next refresh reads everything anew. Each refresh ends by renewing the
 * directory watches.
 */
#include "discovery/prometheus/file_discovery.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include "discovery/prometheus/sd/metrics.h"

namespace quorv::discovery::prometheus {
namespace {

// Every change of the directory's entries or of a file's contents; attribute-only changes are left out.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// A dot before the last slash belongs to a directory, so "conf.d/targets" has no extension, while
// "sd/A.YML" gives ".yml". The result keeps its dot.
std::string LowerExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// The directory part of a pattern, with its slash; "./" when there is none.
std::string PatternDir(const std::string& pattern) {
  const size_t slash = pattern.rfind('/');
  return slash == std::string::npos ? std::string("./") : pattern.substr(0, slash + 1);
}

Result<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::Errorf("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[64 * 1024];
  // The last, short read sets the stream's fail state but still delivers bytes; the gcount test
  // keeps that tail, and the following read, with a count of 0, ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, size_t(in.gcount()));
    if (data.size() > FileDiscovery::kMaxFileBytes) {
      return Fail(errors::Errorf("read {}: file larger than {} bytes", path, FileDiscovery::kMaxFileBytes));
    }
  }
  if (in.bad()) return Fail(errors::Errorf("read {}: {}", path, std::strerror(errno)));
  return data;
}

// The metric names live in these helpers so that the constructor and RegisterMetrics ask for the
// same ones.
instrument::scope::Counter ReadErrorsCounter(const instrument::scope::Scope& scope) {
  return scope.Counter("prometheus_sd_file_read_errors_total");
}
instrument::scope::Counter WatcherErrorsCounter(const instrument::scope::Scope& scope) {
  return scope.Counter("prometheus_sd_file_watcher_errors_total");
}
instrument::scope::Timer ScanDuration(const instrument::scope::Scope& scope) {
  return sd::DurationSummary(scope, "prometheus_sd_file_scan_duration_seconds");
}

}  // namespace

FileDiscovery::FileDiscovery(FileSDConfig config, log::Logger logger, instrument::scope::Scope scope)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      read_errors_counter_(ReadErrorsCounter(scope)),
      watcher_errors_counter_(WatcherErrorsCounter(scope)),
      scan_duration_(ScanDuration(scope)) {}

void FileDiscovery::RegisterMetrics(const instrument::scope::Scope& scope) {
  ReadErrorsCounter(scope);
  WatcherErrorsCounter(scope);
  ScanDuration(scope);
}

FileDiscovery::~FileDiscovery() {
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
}

// A second call does nothing once the descriptor is open; after a failure it is still -1, so a
// later call tries again.
void FileDiscovery::OpenWatch() {
  if (inotify_fd_ >= 0) return;
  // IN_NONBLOCK is what lets DrainEvents read until nothing is left; with a blocking descriptor
  // its loop would hang on the last read.
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    watcher_errors_counter_.Inc();
    logger_.Error("Error adding file watcher; files are read only at each refresh interval",
                  {log::String("reason", std::strerror(errno))});
    return;
  }
  WatchDirectories();
}

bool FileDiscovery::DrainEvents() {
  if (inotify_fd_ < 0) return false;
  bool changed = false;
  // One event takes at most its header plus a name of NAME_MAX + 1 bytes, so a read has room for
  // many; the kernel refuses a buffer too small for the next event.
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: drained
    // Every event counts (the mask leaves out attribute changes; IN_IGNORED means a directory went, and the
    // refresh puts its watch back once it is there again; IN_Q_OVERFLOW means events were lost).
    changed = true;
  }
  return changed;
}

void FileDiscovery::WatchDirectories() {
  if (inotify_fd_ < 0) return;
  std::set<std::string> dirs;
  for (const auto& p : config_.files) dirs.insert(PatternDir(p));
  for (const auto& dir : dirs) {
    // Adding a watch for a directory already watched just updates it, so this can run at every
    // refresh. Success forgets an earlier failure, so a directory lost again later is logged
    // again.
    if (::inotify_add_watch(inotify_fd_, dir.c_str(), kWatchMask) >= 0) {
      unwatched_dirs_.erase(dir);
    } else if (unwatched_dirs_.insert(dir).second) {
      logger_.Error("Error adding file watch", {log::String("path", dir), log::String("reason", std::strerror(errno))});
    }
  }
}

std::vector<std::string> FileDiscovery::ListFiles() {
  std::vector<std::string> paths;
  for (const auto& pattern : config_.files) {
    glob_t g{};
    const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    // A pattern without a match is normal and stays silent; another failure is logged, and the
    // remaining patterns are still expanded.
    if (rc == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
    } else if (rc != GLOB_NOMATCH) {
      logger_.Error("Error expanding glob", {log::String("glob", pattern), log::Int("code", rc)});
    }
    ::globfree(&g);
  }
  // Two patterns may match one file; it is read once.
  std::sort(paths.begin(), paths.end());
  // unique drops only neighbouring duplicates, so it depends on the sort above.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// A file counts as a whole: one group that cannot be built fails all of them, so Refresh never
// mixes new groups with old ones of the same file.
Result<std::vector<TargetGroup>> FileDiscovery::ReadFile(const std::string& path) {
  auto data = Slurp(path);
  if (!data) return Fail(data.error());
  const std::string ext = LowerExtension(path);
  Result<std::vector<TargetGroupConfig>> configs;
  if (ext == ".json") {
    configs = ParseTargetGroupsJSON(*data);
  } else if (ext == ".yml" || ext == ".yaml") {
    configs = ParseTargetGroupsYAML(*data);
  } else {
    return Fail(errors::Errorf("unhandled file extension \"{}\"", ext));
  }
  if (!configs) return Fail(configs.error());
  std::vector<TargetGroup> groups;
  groups.reserve(configs->size());
  for (size_t i = 0; i < configs->size(); ++i) {
    auto& c = (*configs)[i];
    c.labels["__meta_filepath"] = path;  // the file's label wins over one the file sets itself
    // The second group of "/sd/a.json" gets the source "/sd/a.json:1". Refresh builds the same
    // string to empty a source, so both places must change together.
    auto g = MakeTargetGroup(c, path + ":" + std::to_string(i));
    if (!g) return Fail(g.error());
    groups.push_back(std::move(*g));
  }
  return groups;
}

std::vector<TargetGroup> FileDiscovery::Refresh() {
  const instrument::scope::Stopwatch scan = scan_duration_.Start();
  std::vector<TargetGroup> out;
  std::map<std::string, size_t> ref;
  for (const auto& path : ListFiles()) {
    auto groups = ReadFile(path);
    if (!groups) {
      ++read_errors_;
      read_errors_counter_.Inc();
      logger_.Error("Error reading file", {log::String("path", path), log::Err(groups.error())});
      // Its previous groups stay: a file caught half-written must not drop its targets.
      if (auto it = last_refresh_.find(path); it != last_refresh_.end()) ref[path] = it->second;
      continue;
    }
    ref[path] = groups->size();
    for (auto& g : *groups) out.push_back(std::move(g));
  }
  for (const auto& [path, n] : last_refresh_) {
    auto it = ref.find(path);
    const size_t now = it == ref.end() ? 0 : it->second;
    // A file that had 3 groups and now has 1 yields empty groups for ":1" and ":2". A failed file
    // carries its old count over, so now equals n and nothing is emptied.
    for (size_t i = now; i < n; ++i) out.push_back(TargetGroup{{}, {}, path + ":" + std::to_string(i)});
  }
  // Replaced only after the comparison above. A vanished file is not in the new map, so its
  // sources are emptied once and not at each later refresh.
  last_refresh_ = std::move(ref);
  scan.Stop();
  WatchDirectories();
  return out;
}

}  // namespace quorv::discovery::prometheus

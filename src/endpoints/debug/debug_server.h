#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "core/config/configuration.h"
#include "core/env/env.h"
#include "core/http/router.h"
#include "core/instrument/options.h"
#include "endpoints/debug/kubernetes_view.h"
#include "endpoints/debug/profiles.h"
#include "endpoints/debug/runtime_stats.h"
#include "endpoints/debug/targets.h"
#include "lines/handler.h"

// The debug pages: an index of the pages and the active scrape targets, JSON views of what the collector holds,
// the configuration, and a bundle of all of it with the runtime's profiles.
namespace quorv::endpoints::debug {

// One running line-protocol handler, as the pages read it.
using DebugInfoSource = std::function<lines::DebugInfo()>;

struct Options {
  http::Router* router = nullptr;  // required
  // Absent, or holding no processor, when Kubernetes discovery is off.
  std::shared_ptr<KubernetesResourceView> k8s_view;
  // One per scraper, in start order; each must stay valid until Stop.
  std::vector<TargetViewer*> target_viewers;
  std::vector<DebugInfoSource> graphite_handlers;
  std::optional<std::string> raw_cfg;             // required; the file as read, before expansion
  const config::Configuration* config = nullptr;  // required
  const env::Env* env = nullptr;                  // required
  std::optional<instrument::Options> i_opts;      // required; its logger is used

  // What tests replace; unset takes the process's own.
  std::shared_ptr<RuntimeProfiler> profiler;
  std::function<std::vector<RuntimeStat>()> runtime_stats;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<std::chrono::system_clock::time_point()> now;

  // The first missing requirement: "router is required", "environment is required", "instrumentation options
  // are required", "raw config is required", "config is required".
  Result<void> Validate() const;
};

// A page's entry on the index.
struct PageSettings {
  bool disabled = false;
  std::string text;
  int display_order = 0;
};

// The link text of the runtime statistics on the index.
inline constexpr std::string_view kRuntimeStatsLinkText = "Collector Runtime Stats";

inline constexpr std::string_view kRawConfigMessage =
    "endpoint is disabled for non-loopback requests; set debug.enableRawConfig=true to enable";

class DebugServer {
 public:
  explicit DebugServer(Options options);

  // Registers the routes on the options' router, gated as the debug section says.
  Result<void> RegisterHandlers();
  // From now on every page answers 503 and nothing more is read from the views; waits for the pages running now.
  void Stop();

  const std::map<std::string, PageSettings>& Patterns() const { return patterns_; }
  bool HasKubernetesResources() const;

  // The page operations.
  void ListDebugEndpoints(http::Request& request, http::Response& response) const;
  void ListDebugEndpointsJSON(http::Request& request, http::Response& response) const;
  void BundleDebugInfo(http::Request& request, http::Response& response) const;
  void RawConfig(http::Request& request, http::Response& response) const;
  void ConfigDump(http::Request& request, http::Response& response) const;
  void ListTargetsHandler(http::Request& request, http::Response& response) const;
  void VersionHandler(http::Request& request, http::Response& response) const;
  void ProfilingIndex(http::Request& request, http::Response& response) const;
  void ListCollectorRuntimeStats(http::Request& request, http::Response& response) const;
  void PushHandlersDebugHandler(http::Request& request, http::Response& response) const;
  void ListEndpointsSlicesHandler(http::Request& request, http::Response& response) const;
  void ListServicesHandler(http::Request& request, http::Response& response) const;
  void ListPodsHandler(http::Request& request, http::Response& response) const;
  void ServiceMonitorHandler(http::Request& request, http::Response& response) const;
  void QuorvdiscoverySnapshotHandler(http::Request& request, http::Response& response) const;

  // The download name of a bundle taken at now: "<pod or host or debug>-MM-DD-YY--hh-mm-ss.tar.gz".
  std::string OutputFileName(std::chrono::system_clock::time_point now) const;

 private:
  using Page = void (DebugServer::*)(http::Request&, http::Response&) const;
  http::RouterHandle Wrap(Page page, bool raw_config_gate) const;
  bool RawConfigAllowed(const http::Request& request) const;

  Options opts_;
  log::Logger logger_;
  std::map<std::string, PageSettings> patterns_;
  // Shared with the routes, which outlive the server: held shared while a page runs, exclusively by Stop.
  struct Lifetime {
    absl::Mutex mu;
    bool stopped ABSL_GUARDED_BY(mu) = false;
  };
  std::shared_ptr<Lifetime> life_ = std::make_shared<Lifetime>();
};

// The page table in index order, every page listed but the push handlers.
std::map<std::string, PageSettings> DefaultPatterns();

// Validates the options, builds the server and registers its routes. The pages stay registered as long as the
// router lives; Stop on the returned server ends what they read.
Result<std::shared_ptr<DebugServer>> StartDebugServer(Options options);

}  // namespace quorv::endpoints::debug

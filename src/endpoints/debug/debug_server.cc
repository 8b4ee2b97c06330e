#include "endpoints/debug/debug_server.h"

#include <thread>

#include "core/config/writer.h"
#include "core/handlers/local_addr.h"
#include "core/handlers/router_handler.h"
#include "core/instrument/build_info.h"
#include "endpoints/debug/config_view.h"
#include "endpoints/debug/json_answer.h"

namespace quorv::endpoints::debug {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kStoppedMessage = "debug pages are stopped";

json ObjectList(const std::vector<kube::Object>& objects) {
  json out = json::array();
  for (const auto& o : objects) out.push_back(o ? config::codec::Ordered(*o) : json(nullptr));
  return out;
}

// A list that the view gives as absent when it is empty.
json ObjectListOrNull(const std::vector<kube::Object>& objects) {
  return objects.empty() ? json(nullptr) : ObjectList(objects);
}

}  // namespace

Result<void> Options::Validate() const {
  if (!router) return Fail(errors::New("router is required"));
  if (!env) return Fail(errors::New("environment is required"));
  if (!i_opts) return Fail(errors::New("instrumentation options are required"));
  if (!raw_cfg) return Fail(errors::New("raw config is required"));
  if (!config) return Fail(errors::New("config is required"));
  return {};
}

std::map<std::string, PageSettings> DefaultPatterns() {
  return {
      {"/debug/bundle", {false, "Download Debug Bundle", 1}},
      {"/debug/raw_config", {false, "Config File", 2}},
      {"/debug/config_dump", {false, "Config (Actual)", 3}},
      {"/debug/targets", {false, "Scrape Targets", 4}},
      {"/debug/endpoint_slices", {false, "Kubernetes EndpointSlices", 5}},
      {"/debug/services", {false, "Kubernetes Services", 6}},
      {"/debug/pods", {false, "Kubernetes Pods", 7}},
      {"/debug/service_monitors", {false, "Prometheus ServiceMonitors", 8}},
      {"/debug/collector_runtime_stats", {false, std::string(kRuntimeStatsLinkText), 9}},
      {"/debug/push_handlers", {true, "Push Handlers", 10}},
      {"/debug/pprof", {false, "pprof", 11}},
  };
}

DebugServer::DebugServer(Options options)
    : opts_(std::move(options)), logger_(opts_.i_opts->Logger().Named("debug_server")), patterns_(DefaultPatterns()) {
  if (!opts_.profiler) opts_.profiler = PlatformProfiler();
  if (!opts_.runtime_stats) opts_.runtime_stats = ReadRuntimeStats;
  if (!opts_.sleep) opts_.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
}

bool DebugServer::HasKubernetesResources() const { return opts_.k8s_view && opts_.k8s_view->HasProcessor(); }

bool DebugServer::RawConfigAllowed(const http::Request& request) const {
  return opts_.config->debug.enable_raw_config || handlers::ArrivedOnLoopback(request);
}

http::RouterHandle DebugServer::Wrap(Page page, bool raw_config_gate) const {
  const config::DebugConfiguration& d = opts_.config->debug;
  bool loopback_gate = d.listen_address.empty() && !d.expose_debug_pages_on_all_interfaces;
  bool raw_gate = raw_config_gate && !d.enable_raw_config;
  http::Handler inner = [this, page, loopback_gate, raw_gate, life = life_](http::Request& request,
                                                                            http::Response& response) {
    if (loopback_gate && !handlers::ArrivedOnLoopback(request)) {
      http::PlainTextError(response, handlers::kLoopbackOnlyMessage, 403);
      return;
    }
    if (raw_gate && !handlers::ArrivedOnLoopback(request)) {
      http::PlainTextError(response, kRawConfigMessage, 403);
      return;
    }
    absl::ReaderMutexLock lock(&life->mu);
    if (life->stopped) {
      http::PlainTextError(response, kStoppedMessage, 503);
      return;
    }
    (this->*page)(request, response);
  };
  return handlers::ConvertToRouterHandlerWithPanicRecovery(logger_, std::move(inner));
}

Result<void> DebugServer::RegisterHandlers() {
  http::Router& r = *opts_.router;
  struct Route {
    std::string_view path;
    Page page;
    bool raw_config_gate;
  };
  const Route always[] = {
      {"/debug/", &DebugServer::ListDebugEndpoints, false},
      {"/debug/bundle", &DebugServer::BundleDebugInfo, false},
      {"/debug/raw_config", &DebugServer::RawConfig, true},
      {"/debug/config_dump", &DebugServer::ConfigDump, true},
      {"/debug/targets", &DebugServer::ListTargetsHandler, false},
      {"/debug/version", &DebugServer::VersionHandler, false},
      {"/debug/pprof", &DebugServer::ProfilingIndex, false},
      {"/debug/collector_runtime_stats", &DebugServer::ListCollectorRuntimeStats, false},
  };
  for (const Route& route : always) {
    if (auto ok = r.GET(route.path, Wrap(route.page, route.raw_config_gate)); !ok) return ok;
  }
  if (!opts_.graphite_handlers.empty()) {
    if (auto ok = r.GET("/debug/push_handlers", Wrap(&DebugServer::PushHandlersDebugHandler, false)); !ok) return ok;
    patterns_["/debug/push_handlers"].disabled = false;
  }
  if (!HasKubernetesResources()) {
    for (const char* path : {"/debug/endpoint_slices", "/debug/services", "/debug/pods", "/debug/service_monitors"}) {
      patterns_[path].disabled = true;
    }
    return {};
  }
  const Route kube[] = {
      {"/debug/endpoint_slices", &DebugServer::ListEndpointsSlicesHandler, false},
      {"/debug/services", &DebugServer::ListServicesHandler, false},
      {"/debug/pods", &DebugServer::ListPodsHandler, false},
      {"/debug/service_monitors", &DebugServer::ServiceMonitorHandler, false},
      {"/debug/quorvdiscovery/snapshot", &DebugServer::QuorvdiscoverySnapshotHandler, false},
  };
  for (const Route& route : kube) {
    if (auto ok = r.GET(route.path, Wrap(route.page, route.raw_config_gate)); !ok) return ok;
  }
  return {};
}

void DebugServer::Stop() {
  absl::MutexLock lock(&life_->mu);
  life_->stopped = true;
}

void DebugServer::RawConfig(http::Request&, http::Response& response) const {
  response.SetStatus(200);
  response.body() = MaskedRawConfig(*opts_.raw_cfg, *opts_.config);
}

void DebugServer::ConfigDump(http::Request&, http::Response& response) const {
  WriteJSONResponse(json{{"config", ConfigDumpJSON(*opts_.config)}}, response);
}

void DebugServer::ListTargetsHandler(http::Request&, http::Response& response) const {
  json groups = json::array();
  for (TargetViewer* viewer : opts_.target_viewers) {
    if (!viewer) continue;
    const ViewerState state = ReadViewer(*viewer);
    for (auto& g : TransformToTargetList(state.active, state.configs)) groups.push_back(std::move(g));
  }
  WriteJSONResponse(json{{"target_groups", std::move(groups)}}, response);
}

void DebugServer::VersionHandler(http::Request&, http::Response& response) const {
  instrument::BuildInfo info = instrument::CurrentBuildInfo();
  json out = json::object();
  auto put = [&out](std::string_view key, std::string_view value) {
    if (!value.empty()) out[std::string(key)] = value;
  };
  put(instrument::kRuntimeVersionField, instrument::RuntimeVersion());
  put("version", info.version);
  put("branch", info.branch);
  put("revision", info.revision);
  put("build_date", info.build_date);
  put("build_time", info.build_time_unix);
  WriteJSONResponse(out, response);
}

void DebugServer::ProfilingIndex(http::Request&, http::Response& response) const {
  // The named profiles of this build; the bundle takes the same list.
  response.SetStatus(200);
  response.headers().Set("Content-Type", "text/html; charset=utf-8");
  response.body() =
      "<html>\n<head>\n<title>/debug/pprof</title>\n</head>\n<body>\n/debug/pprof<br>\n<br>\n"
      "This build collects no runtime profiles: its debug bundle holds an empty file for each of them.\n"
      "</body>\n</html>\n";
}

void DebugServer::ListCollectorRuntimeStats(http::Request&, http::Response& response) const {
  response.SetStatus(200);
  response.body() = RuntimeStatsJSON(opts_.runtime_stats());
}

void DebugServer::PushHandlersDebugHandler(http::Request&, http::Response& response) const {
  json list = nullptr;
  for (const auto& source : opts_.graphite_handlers) {
    if (!list.is_array()) list = json::array();
    auto item = ParseEmbedded(source().ToJSON());
    if (!item) {
      http::PlainTextError(response, item.error().Message(), 500);
      return;
    }
    list.push_back(std::move(*item));
  }
  WriteJSONResponse(json{{"handlers", std::move(list)}}, response);
}

void DebugServer::ListEndpointsSlicesHandler(http::Request&, http::Response& response) const {
  json list = HasKubernetesResources() ? ObjectList(opts_.k8s_view->EndpointSlices()) : json(nullptr);
  WriteJSONResponse(json{{"endpoint_slices", std::move(list)}}, response);
}

void DebugServer::ListServicesHandler(http::Request&, http::Response& response) const {
  json list = HasKubernetesResources() ? ObjectList(opts_.k8s_view->Services()) : json::array();
  WriteJSONResponse(json{{"Services", std::move(list)}}, response);
}

void DebugServer::ListPodsHandler(http::Request&, http::Response& response) const {
  json list = HasKubernetesResources() ? ObjectList(opts_.k8s_view->Pods()) : json(nullptr);
  WriteJSONResponse(json{{"pods", std::move(list)}}, response);
}

void DebugServer::ServiceMonitorHandler(http::Request&, http::Response& response) const {
  json list = HasKubernetesResources() ? ObjectListOrNull(opts_.k8s_view->ServiceMonitors()) : json::array();
  WriteJSONResponse(json{{"service_monitors", std::move(list)}}, response);
}

void DebugServer::QuorvdiscoverySnapshotHandler(http::Request&, http::Response& response) const {
  json out = json::object();
  if (!HasKubernetesResources()) {
    out["service_monitors"] = nullptr;
    out["services"] = nullptr;
    out["endpoint_slices"] = nullptr;
    out["pods"] = nullptr;
    out["result"] = json{{"ScrapeJobs", nullptr}, {"AllJobConfigurations", nullptr}};
    WriteJSONResponse(out, response);
    return;
  }
  const KubernetesResourceView& view = *opts_.k8s_view;
  json service_monitors = ObjectListOrNull(view.ServiceMonitors());
  json pods = ObjectList(view.Pods());
  json services = ObjectList(view.Services());
  json slices = ObjectList(view.EndpointSlices());
  auto text = view.GenerateJobsResult().MarshalJSON();
  if (!text) {
    http::PlainTextError(response, text.error().Message(), 500);
    return;
  }
  auto result = ParseEmbedded(*text);
  if (!result) {
    http::PlainTextError(response, result.error().Message(), 500);
    return;
  }
  out["service_monitors"] = std::move(service_monitors);
  out["services"] = std::move(services);
  out["endpoint_slices"] = std::move(slices);
  out["pods"] = std::move(pods);
  out["result"] = std::move(*result);
  WriteJSONResponse(out, response);
}

Result<std::shared_ptr<DebugServer>> StartDebugServer(Options options) {
  if (auto ok = options.Validate(); !ok) return Fail(errors::Propagate(ok.error()));
  auto server = std::make_shared<DebugServer>(std::move(options));
  // A native process keeps no sampled lock-contention profile, so there is no rate to switch on here.
  if (auto ok = server->RegisterHandlers(); !ok) return Fail(ok.error());
  return server;
}

}  // namespace quorv::endpoints::debug

/*
 * Lets tests run the debug pages in memory, with hand-filled data in place of a live scrape
 * manager and Kubernetes discovery. A test fills the harness, calls Start once, then sends
 * requests that go straight to the router without a socket. Start hands the server raw pointers
 * into the harness, so the harness must stay in place and outlive any use of the server.
 */
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/env/env.h"
#include "core/env/testing/recording_core.h"
#include "core/http/request.h"
#include "core/http/router.h"
#include "core/instrument/options.h"
#include "endpoints/debug/debug_server.h"

// Fakes of what the debug pages view, and a harness that starts the pages on a router of their own.
namespace quorv::endpoints::debug::testing {

// A scrape manager with fixed jobs and targets.
class FakeViewer final : public scrape::PrometheusManager {
 public:
  Error ApplyConfig(const scrape::PrometheusConfig&) override { return {}; }
  // Returns at once and leaves the channel unread, so targets come from AddJob or from direct
  // writes to the maps.
  Error Run(scrape::TargetSetsChannel&) override { return {}; }
  void Stop() override {}
  std::map<std::string, std::shared_ptr<const scrape::ScrapeConfig>> ScrapeConfigs() override { return configs; }
  std::map<std::string, std::vector<std::shared_ptr<scrape::Target>>> TargetsActive() override { return active; }

  // A job with its configuration (unless no_config) and one target per instance at "<instance>:9100".
  void AddJob(const std::string& job, const std::vector<std::string>& instances, bool no_config = false) {
    // The two maps are filled independently. With no_config the targets have no matching
    // configuration, and with an empty instance list the job gets a configuration but no entry in
    // the active map. Calling this twice for one job replaces its configuration but appends to its
    // targets.
    auto cfg = std::make_shared<scrape::ScrapeConfig>();
    cfg->job_name = job;
    if (!no_config) configs[job] = cfg;
    for (const auto& instance : instances) {
      active[job].push_back(NewTarget(job, instance, instance + ":9100"));
    }
  }

  // Static, so a test can build a lone target without a viewer. The same label set is passed for
  // all three label arguments, and the URL parameters are empty.
  static std::shared_ptr<scrape::Target> NewTarget(const std::string& job, const std::string& instance,
                                                   const std::string& address) {
    auto ls = labels::Labels::FromStrings("__address__", address, "__metrics_path__", "/metrics", "__scheme__", "http",
                                          "instance", instance, "job", job);
    return std::make_shared<scrape::Target>(ls, ls, ls, std::map<std::string, std::vector<std::string>>{});
  }

  std::map<std::string, std::shared_ptr<const scrape::ScrapeConfig>> configs;
  std::map<std::string, std::vector<std::shared_ptr<scrape::Target>>> active;
};

class FakeKubernetesView final : public KubernetesResourceView {
 public:
  bool HasProcessor() const override { return has_processor; }
  std::vector<kube::Object> EndpointSlices() const override { return slices; }
  discovery::kubernetes::jobgenerator::GenerateJobsResult GenerateJobsResult() const override { return {}; }
  std::vector<kube::Object> Pods() const override { return pods; }
  std::vector<kube::Object> ServiceMonitors() const override { return service_monitors; }
  std::vector<kube::Object> Services() const override { return services; }

  // Builds the smallest object with a kind, a name and a namespace, which is always "default".
  static kube::Object Named(const std::string& kind, const std::string& name) {
    return std::make_shared<const nlohmann::json>(
        nlohmann::json{{"kind", kind}, {"metadata", {{"name", name}, {"namespace", "default"}}}});
  }

  bool has_processor = true;
  std::vector<kube::Object> slices, pods, service_monitors, services;
};

// Builds a GET request as if it had arrived on the given local address. An empty address leaves
// the context's default in place, while a malformed one makes make_address throw.
inline http::Request RequestOn(std::string_view target, const std::string& local_addr) {
  http::Request r;
  r.method = "GET";
  (void)r.SetTarget(target);
  auto ctx = std::make_shared<http::ConnContext>();
  if (!local_addr.empty()) ctx->local_addr = boost::asio::ip::make_address(local_addr);
  r.conn = ctx;
  return r;
}

// The pages over fakes, on a router of their own.
struct Harness {
  config::Configuration cfg;
  env::Env env;
  std::string raw_cfg = "listenAddress: 127.0.0.1:0\n";
  env::testing::RecordingLogger log = env::testing::NewRecordingLogger();
  std::shared_ptr<FakeKubernetesView> kube;  // none: no Kubernetes discovery
  std::vector<std::unique_ptr<FakeViewer>> viewers;
  std::vector<DebugInfoSource> handlers;
  std::function<std::vector<RuntimeStat>()> stats;
  std::shared_ptr<RuntimeProfiler> profiler;
  std::function<std::chrono::system_clock::time_point()> now;

  http::Router router;
  std::shared_ptr<DebugServer> server;

  Harness() { env.hostname = "host-1"; }

  // The viewers are held by pointer, so the returned reference stays valid when more are added.
  FakeViewer& AddViewer() { return *viewers.emplace_back(std::make_unique<FakeViewer>()); }

  Options MakeOptions() {
    Options o;
    o.router = &router;
    o.k8s_view = kube;
    // The list is built here, so a viewer added after Start is not in it.
    for (auto& v : viewers) o.target_viewers.push_back(v.get());
    o.graphite_handlers = handlers;
    o.raw_cfg = raw_cfg;
    o.config = &cfg;
    o.env = &env;
    o.i_opts = instrument::NewOptions().SetLogger(log.logger);
    o.runtime_stats = stats;
    o.profiler = profiler;
    // Waiting is replaced by a no-op, so code that sleeps through this option takes no real time.
    o.sleep = [](std::chrono::nanoseconds) {};
    o.now = now;
    return o;
  }

  // ASSERT_TRUE needs a function returning void and leaves only this function. After a failed
  // start the test goes on with a null server unless it checks for the failure.
  void Start() {
    auto s = StartDebugServer(MakeOptions());
    ASSERT_TRUE(s) << s.error().Message();
    server = *s;
  }

  http::Response Get(std::string_view target, const std::string& local_addr = "127.0.0.1",
                     std::string_view accept = {}) {
    http::Request r = RequestOn(target, local_addr);
    if (!accept.empty()) r.headers.Set("Accept", accept);
    http::Response response;
    router.ServeHTTP(r, response);
    return response;
  }

  nlohmann::ordered_json GetJSON(std::string_view target) {
    http::Response response = Get(target);
    // EXPECT is used because this function returns a value. A wrong status is recorded and the
    // body is still parsed, which throws if it is not JSON.
    EXPECT_EQ(response.status(), 200) << target << ": " << response.body();
    return nlohmann::ordered_json::parse(response.body());
  }
};

}  // namespace quorv::endpoints::debug::testing

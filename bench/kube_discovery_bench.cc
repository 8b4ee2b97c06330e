// A Kubernetes discovery pass as the processor's loop runs it: the queued changes applied, the jobs generated and
// handed to the "kubernetes_discovery" scraper facade (over a manager that only takes the target sets), for a node
// of 110 pods and a cluster view of 5,000, with 20 ServiceMonitors. "changed" passes follow one pod update, so the
// facade applies a new configuration; "unchanged" passes find nothing new and the facade compares only.
// Counters: "allocs" per pass, "targets" handed over, "max_rss_mb" the process's peak resident size so far.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "alloc_counter.h"
#include "discovery/kubernetes/processor.h"
#include "discovery/kubernetes/testing/objects.h"
#include "discovery/scraper.h"

namespace {

using namespace quorv;
using namespace quorv::discovery;
using namespace quorv::discovery::kubernetes;
using nlohmann::json;

// Namespaces repeat every 10 pods and apps every 20, so the app number fixes the namespace and
// there are 20 namespace/app pairs, not 200. Pod 37 is in ns-7 with app-17. With 5,000 pods each
// pair has 250 members.
constexpr int kApps = 20;
constexpr int kServiceMonitors = 20;

// Takes the target sets as they come, scraping nothing.
class DrainingManager final : public scrape::PrometheusManager {
 public:
  Error ApplyConfig(const scrape::PrometheusConfig&) override { return {}; }
  // Blocks its caller until Stop is called. The wait is bounded to 20 ms so that the loop comes
  // back to the flag even when no target sets arrive; received sets are dropped at once.
  Error Run(scrape::TargetSetsChannel& ch) override {
    while (!stopped_.load()) (void)ch.ReceiveFor(std::chrono::milliseconds(20));
    return {};
  }
  std::map<std::string, std::shared_ptr<const scrape::ScrapeConfig>> ScrapeConfigs() override { return {}; }
  // Only raises the flag and returns without waiting for Run to finish.
  void Stop() override { stopped_.store(true); }
  std::map<std::string, std::vector<std::shared_ptr<scrape::Target>>> TargetsActive() override { return {}; }

 private:
  // Atomic because Run occupies one thread while Stop comes from another.
  std::atomic<bool> stopped_{false};
};

// Takes the document by value and moves it into shared, read-only storage. A change to an object
// therefore means handing over a new document, as the update benchmark does.
kube::Object Share(json o) { return std::make_shared<const json>(std::move(o)); }

std::string IP(int i) {
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

// The generation goes into one label and nowhere else. Namespace, name and uid depend on i alone,
// so a call with the same i and another generation describes an update of the same pod, not a new
// pod.
json PodJSON(int i, int generation) {
  const std::string app = "app-" + std::to_string(i % kApps);
  json annotations = {{"kubectl.kubernetes.io/restartedAt", "2024-01-01T00:00:00Z"}};
  // Half of the pods, those with an even index, carry the scrape annotations.
  if (i % 2 == 0) {
    annotations["prometheus.io/scrape"] = "true";
    annotations["prometheus.io/port"] = "9100";
  }
  return {
      {"metadata",
       {{"namespace", "ns-" + std::to_string(i % 10)},
        {"name", "pod-" + std::to_string(i)},
        {"uid", "uid-" + std::to_string(i)},
        {"labels",
         {{"app", app},
          {"app.kubernetes.io/name", app},
          {"app.kubernetes.io/instance", app + "-prod"},
          {"pod-template-hash", "5d8f7c9b6"},
          {"generation", std::to_string(generation)},
          {"team", "team-" + std::to_string(i % 7)}}},
        {"annotations", annotations},
        {"ownerReferences", {{{"kind", "ReplicaSet"}, {"name", app + "-5d8f7c9b6"}, {"controller", true}}}}}},
      {"spec",
       {{"nodeName", "node-1"},
        {"containers",
         {{{"name", "app"},
           {"ports", {{{"name", "http"}, {"containerPort", 8080}}, {{"name", "metrics"}, {"containerPort", 9100}}}}},
          {{"name", "sidecar"}, {"ports", {{{"name", "admin"}, {"containerPort", 15000}}}}}}}}},
      {"status", {{"phase", "Running"}, {"podIP", IP(i)}, {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}};
}

// The processor is given raw pointers to the cache and the scraper. Both are declared before it,
// so reverse destruction order keeps them alive longer than the processor.
struct Discovery {
  relabel::RegexCache cache;
  std::unique_ptr<Scraper> scraper;
  std::unique_ptr<Processor> processor;
  int pods = 0;
  // Zero is the generation of the pods loaded at construction; the changed benchmark increments
  // before use, so its first update carries 1.
  int generation = 0;

  // Builds the scraper, then the processor that points to it, feeds in the whole cluster view and
  // runs one pass. The measured loops thus start from a state that has been applied already.
  explicit Discovery(int n) : pods(n) {
    // The appender factory can return null because nothing appends: the manager lambda ignores the
    // factory it receives, and DrainingManager does no scraping.
    auto s = NewPrometheusScraper(
        ScraperOptions{}
            .WithAppenderFactory([](auto&, auto&, auto&) { return nullptr; })
            .WithInstrumentOptions(instrument::NewOptions())
            .WithPromManager([](scrape::AppenderFactoryFn) -> Result<std::unique_ptr<scrape::PrometheusManager>> {
              return std::make_unique<DrainingManager>();
            }));
    scraper = std::move(*s);
    ProcessorOptions o;
    o.scraper = scraper.get();
    o.instrument_options = instrument::NewOptions();
    o.extended_options = instrument::NewOptions();
    o.annotations_prefix = "prometheus.io/";
    o.env_var_loader_fn = [](std::string_view) { return std::string(); };
    o.relabel_regex_cache = &cache;
    o.kubernetes_config.service_monitors_enabled = true;
    o.kubernetes_config.endpoints_discovery_enabled = true;
    o.kube_secrets_reader = std::make_shared<testing::FakeSecretsReader>();
    auto p = Processor::New(std::move(o));
    // A constructor has no error to return, and a benchmark without a processor would measure
    // nothing, so failure ends the process.
    if (!p) std::abort();
    processor = std::move(*p);

    // Collects the pod indices of each service while the pods are fed in, so that the endpoints
    // below name the same pods and addresses.
    std::map<std::string, std::vector<int>> members;  // "ns/app" to pods
    for (int i = 0; i < n; ++i) {
      processor->PodUpdated(Share(PodJSON(i, 0)), 0);
      members["ns-" + std::to_string(i % 10) + "/app-" + std::to_string(i % kApps)].push_back(i);
    }
    for (const auto& [key, list] : members) {
      // The key is split at its first slash; neither the generated namespaces nor the app names
      // contain one.
      const std::string ns = key.substr(0, key.find('/')), app = key.substr(key.find('/') + 1);
      // The app label on the service is what the ServiceMonitor selectors below match.
      processor->ServiceUpdated(Share({{"metadata", {{"namespace", ns}, {"name", app}, {"labels", {{"app", app}}}}}}));
      json endpoints = json::array();
      for (int i : list) {
        endpoints.push_back(
            {{"addresses", {IP(i)}},
             {"conditions", {{"ready", true}}},
             {"nodeName", "node-1"},
             {"targetRef", {{"kind", "Pod"}, {"name", "pod-" + std::to_string(i)}, {"namespace", ns}}}});
      }
      // One slice holds all the endpoints of its service, 250 of them in the view of 5,000 pods.
      // The service-name label ties the slice to the service, and the port name "http" is the one
      // the monitors ask for.
      processor->EndpointSliceUpdated(Share(
          {{"metadata", {{"namespace", ns}, {"name", app + "-x1"}, {"labels", {{"kubernetes.io/service-name", app}}}}},
           {"addressType", "IPv4"},
           {"endpoints", endpoints},
           {"ports",
            {{{"name", "http"}, {"port", 8080}, {"protocol", "TCP"}},
             {{"name", "metrics"}, {"port", 9100}, {"protocol", "TCP"}}}}}));
    }
    for (int i = 0; i < kServiceMonitors; ++i) {
      // The monitors live in the "monitoring" namespace while the services are in ns-0 to ns-9, so
      // the selector has to admit any namespace. With as many monitors as apps, each monitor picks
      // a different app.
      processor->ServiceMonitorUpdated(
          Share({{"metadata", {{"namespace", "monitoring"}, {"name", "sm-" + std::to_string(i)}}},
                 {"spec",
                  {{"namespaceSelector", {{"any", true}}},
                   {"selector", {{"matchLabels", {{"app", "app-" + std::to_string(i % kApps)}}}}},
                   {"endpoints", {{{"port", "http"}, {"interval", "30s"}}}}}}}));
    }
    // This first, full pass runs before the timed loop starts and is not part of the measurement.
    processor->RunPass();
  }

  // The processor goes first because it holds a pointer to the scraper; closing the scraper
  // earlier would leave a live processor pointing at a closed one.
  ~Discovery() {
    processor.reset();
    (void)scraper->Close();
  }

  // Sums over the jobs of the last pass, so a pod that appears in several jobs is counted once for
  // each.
  size_t Targets() const {
    size_t n = 0;
    for (const auto& j : processor->LastGenerateJobsResult().scrape_jobs) n += j.targets.size();
    return n;
  }
};

// Linux reports ru_maxrss in KiB, so 204800 gives 200. The value is a high-water mark of the
// process and never falls: a benchmark with few pods that runs after a large one still shows the
// large one's peak.
double MaxRSSMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Called after the timed loop. The allocation count is taken first, before the counter entries
// below can add allocations of their own.
void Report(benchmark::State& state, const Discovery& d, uint64_t allocs_before) {
  state.counters["allocs"] = bench_alloc::PerIteration(state, allocs_before);
  state.counters["targets"] = static_cast<double>(d.Targets());
  state.counters["max_rss_mb"] = MaxRSSMB();
}

void BM_DiscoveryPassChanged(benchmark::State& state) {
  Discovery d(static_cast<int>(state.range(0)));
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    ++d.generation;
    // Walks through the pods in turn, starting with pod 1. With 110 pods, generation 111 returns
    // to pod 1 but with a different label value, so every pass sees a real change. Building the
    // JSON is inside the timed loop and adds to both time and allocations. The remainder needs at
    // least one pod.
    d.processor->PodUpdated(Share(PodJSON(d.generation % d.pods, d.generation)), 0);
    d.processor->RunPass();
  }
  Report(state, d, before);
}
BENCHMARK(BM_DiscoveryPassChanged)->Arg(110)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_DiscoveryPassUnchanged(benchmark::State& state) {
  Discovery d(static_cast<int>(state.range(0)));
  const uint64_t before = bench_alloc::t_allocs;
  // Nothing is queued between passes, and the constructor's pass has gone before, so even the
  // first timed pass has no new object to apply.
  for (auto _ : state) d.processor->RunPass();
  Report(state, d, before);
}
BENCHMARK(BM_DiscoveryPassUnchanged)->Arg(110)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
